// CUDA launches of the contrast weights' kernels (weigthsBlurryMeasure_kernels.h).
#include "backend/cudaLaunch.cuh"
#include "weights/weigthsBlurryMeasure_kernels.h"

TARVANE_CUDA_KERNEL(contrastWeights::tileEntropyKernel)
TARVANE_CUDA_KERNEL(contrastWeights::borderFromNearestTileKernel)
