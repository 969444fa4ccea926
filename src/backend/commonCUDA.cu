// CUDA launches of the element-wise kernels and the reductions of commonCUDA.h.
#include "backend/commonCUDA.h"
#include "backend/cudaLaunch.cuh"

#define TARVANE_IN_PLACE_KERNEL(code, functor, compound, operand) \
    TARVANE_CUDA_KERNEL(elementwiseOperationInPlace_kernel<functor, operand>)
#define TARVANE_IN_PLACE_SCALAR_KERNEL(code, functor, compound) TARVANE_IN_PLACE_KERNEL(code, functor, compound, float)
#define TARVANE_IN_PLACE_ARRAY_KERNEL(code, functor, compound) \
    TARVANE_IN_PLACE_KERNEL(code, functor, compound, const float*)
TARVANE_IN_PLACE_SCALAR_CODES(TARVANE_IN_PLACE_SCALAR_KERNEL)
TARVANE_IN_PLACE_ARRAY_CODES(TARVANE_IN_PLACE_ARRAY_KERNEL)

// Out of place, with both operands; the compound codes 5 and 7 add to the destination.
#define TARVANE_OUT_OF_PLACE_KERNELS(code, functor, compound)                      \
    TARVANE_CUDA_KERNEL(elementwiseOperationOutOfPlace_kernel<functor, float, compound>) \
    TARVANE_CUDA_KERNEL(elementwiseOperationOutOfPlace_kernel<functor, const float*, compound>)
TARVANE_OUT_OF_PLACE_CODES(TARVANE_OUT_OF_PLACE_KERNELS)

TARVANE_CUDA_KERNEL(elementwiseOperationInPlace__TVreg_kernel)
TARVANE_CUDA_REDUCTION(add_func)
TARVANE_CUDA_REDUCTION(min_func)
TARVANE_CUDA_REDUCTION(max_func)
