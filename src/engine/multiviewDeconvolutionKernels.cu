// CUDA launches of the spectral products and the PSF placement of multiviewDeconvolutionKernels.h.
#include "backend/cudaLaunch.cuh"
#include "engine/multiviewDeconvolutionKernels.h"

TARVANE_CUDA_KERNEL(modulateAndNormalize_outOfPlace_kernel)
TARVANE_CUDA_KERNEL(modulateAndNormalize_conj_kernel)
TARVANE_CUDA_KERNEL(modulateAndNormalize_kernel)
TARVANE_CUDA_KERNEL(fftShiftKernel)
TARVANE_CUDA_KERNEL(correctionRatioKernel)
TARVANE_CUDA_KERNEL(unobservedRatioKernel)
#define TARVANE_CORRECTION_SUM_KERNELS(weighted, first)                                             \
    TARVANE_CUDA_KERNEL(modulateAndNormalizeAccumulating_kernel<correctionSum<weighted, first>, true>)  \
    TARVANE_CUDA_KERNEL(modulateAndNormalizeAccumulating_kernel<correctionSum<weighted, first>, false>) \
    TARVANE_CUDA_KERNEL(estimateUpdateKernel<correctionSum<weighted, first>>)
TARVANE_CORRECTION_SUM_KERNELS(false, false)
TARVANE_CORRECTION_SUM_KERNELS(false, true)
TARVANE_CORRECTION_SUM_KERNELS(true, false)
TARVANE_CORRECTION_SUM_KERNELS(true, true)
TARVANE_CUDA_KERNEL(sequentialUpdateKernel)
TARVANE_CUDA_KERNEL(weightShareKernel)
TARVANE_CUDA_KERNEL(elementwiseOperationInPlace_kernel<threshold_func, const float*>)
