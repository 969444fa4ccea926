// CUDA launches of the spectral products and the PSF placement of multiviewDeconvolutionKernels.h.
#include "backend/cudaLaunch.cuh"
#include "engine/multiviewDeconvolutionKernels.h"

TARVANE_CUDA_KERNEL(modulateAndNormalize_outOfPlace_kernel)
TARVANE_CUDA_KERNEL(modulateAndNormalize_conj_kernel)
TARVANE_CUDA_KERNEL(modulateAndNormalize_kernel)
TARVANE_CUDA_KERNEL(fftShiftKernel)
