// CUDA launches of the separable convolution's kernels (convolutionKernels.h).
#include "backend/cudaLaunch.cuh"
#include "engine/convolutionKernels.h"

#define TARVANE_PASS_KERNELS(axis)                                                            \
    TARVANE_CUDA_STRIP_KERNEL(convolution::convolutionPassKernel<axis, convolution::storePlain>) \
    TARVANE_CUDA_STRIP_KERNEL(convolution::convolutionPassKernel<axis, convolution::storeAdd>)   \
    TARVANE_CUDA_STRIP_KERNEL(convolution::convolutionPassKernel<axis, convolution::storeSquare>)
TARVANE_PASS_KERNELS(convolutionAxisX)
TARVANE_PASS_KERNELS(convolutionAxisY)
TARVANE_PASS_KERNELS(convolutionAxisZ)

TARVANE_CUDA_STRIP_KERNEL(convolution::convolutionPassKernel<convolutionAxisZ, convolution::storeNormalizedGradient>)
TARVANE_CUDA_STRIP_KERNEL(convolution::divergenceKernel)
