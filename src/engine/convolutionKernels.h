// Kernel bodies of the separable convolution, shared by the host backend and the CUDA kernels.
//
// A pass along one axis computes, for every voxel,
//   s = sum over k = -R ... R of src(position + k along the axis) * taps[R - k],
// with positions outside the volume clamped to the nearest edge element of that line. The sum
// runs over k in increasing order on both backends so they round alike.
#pragma once

#include <cmath>
#include <cstdint>

#include "backend/gpuRuntime.h"

namespace convolution {

// How a pass writes its result s into the destination.
struct storePlain {
    TARVANE_HOST_DEVICE void operator()(float& d, float s) const { d = s; }
};
struct storeAdd {
    TARVANE_HOST_DEVICE void operator()(float& d, float s) const { d += s; }
};
struct storeSquare {
    TARVANE_HOST_DEVICE void operator()(float& d, float s) const { d += s * s; }
};

TARVANE_HOST_DEVICE inline int clampIndex(int p, int n)
{
    return p < 0 ? 0 : (p >= n ? n - 1 : p);
}

// The clamped sum at position pos of a line of n elements spaced stride floats apart.
TARVANE_HOST_DEVICE inline float convolvePoint(const float* line, std::int64_t stride, int n, int pos,
                                               const float* taps, int R)
{
    float s = 0.0f;
    for (int k = -R; k <= R; ++k)
        s += line[static_cast<std::int64_t>(clampIndex(pos + k, n)) * stride] * taps[R - k];
    return s;
}

// Point-wise step of the gradient magnitude (the division step uses div_func of commonCUDA.h).
struct sqRoot_func {
    TARVANE_HOST_DEVICE float operator()(float x, float) const { return sqrtf(x); }
};

}  // namespace convolution
