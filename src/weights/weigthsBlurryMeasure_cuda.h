// CUDA launchers of the contrast weights; the kernels run the bodies of weigthsBlurryMeasure_kernels.h.
#pragma once

#include <cstdint>

#if defined(TARVANE_HAVE_CUDA)
void contrastEntropyMapCUDA(float* scratch, const float* in, std::int64_t W, std::int64_t H, std::int64_t P);
#endif
