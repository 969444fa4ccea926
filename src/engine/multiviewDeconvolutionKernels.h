// Spectral products and PSF placement of the deconvolution engine.
//
// Spectra are flat runs of N complex values stored as float pairs, real part first (the layout
// of fftPlan's half spectrum). The kernels below run on both backends through the dispatch
// (dispatch.h); their CUDA launches are instantiated in multiviewDeconvolutionKernels.cu.
#pragma once

#include "backend/dispatch.h"

#include <cstdint>

// c = (a * b) * s: the product is formed first, then both components are scaled.
TARVANE_HOST_DEVICE inline void modulateAndNormalizeElement(float* c, const float* a, const float* b, std::int64_t i,
                                                            float s)
{
    const float ar = a[2 * i], ai = a[2 * i + 1], br = b[2 * i], bi = b[2 * i + 1];
    const float real = ar * br - ai * bi;
    const float imag = ar * bi + ai * br;
    c[2 * i] = real * s;
    c[2 * i + 1] = imag * s;
}

// a = (a * conj(b)) * s.
TARVANE_HOST_DEVICE inline void modulateAndNormalizeConjElement(float* a, const float* b, std::int64_t i, float s)
{
    const float ar = a[2 * i], ai = a[2 * i + 1], br = b[2 * i], bi = b[2 * i + 1];
    const float real = ar * br + ai * bi;
    const float imag = ai * br - ar * bi;
    a[2 * i] = real * s;
    a[2 * i + 1] = imag * s;
}

// Centre index of a PSF axis of extent k: (k - 1) / 2 for odd k; for even k we take k / 2, the
// voxel just past the middle, which is where a symmetric even-sized PSF has its upper peak and
// where the usual inverse shift of a centred spectrum puts index 0.
TARVANE_HOST_DEVICE inline int psfCentreIndex(int k)
{
    return k / 2;
}

// Moves PSF voxel t (extents kDim2 x kDim1 x kDim0, kDim2 fastest) to its circularly shifted
// place in dst (extents imDim2 x imDim1 x imDim0, imDim2 fastest): the centre voxel goes to 0.
// Needs every k extent <= the matching block extent (fftShift checks this).
TARVANE_HOST_DEVICE inline void fftShiftElement(const float* src, float* dst, std::int64_t t, int kDim0, int kDim1,
                                                int kDim2, int imDim0, int imDim1, int imDim2)
{
    const int x = int(t % kDim2);
    const int y = int((t / kDim2) % kDim1);
    const int z = int(t / (std::int64_t(kDim2) * kDim1));
    const int xs = (x - psfCentreIndex(kDim2) + imDim2) % imDim2;
    const int ys = (y - psfCentreIndex(kDim1) + imDim1) % imDim1;
    const int zs = (z - psfCentreIndex(kDim0) + imDim0) % imDim0;
    dst[xs + std::int64_t(imDim2) * (ys + std::int64_t(imDim1) * zs)] = src[t];
}

struct modulateAndNormalize_outOfPlace_kernel {
    float* c;
    const float* a;
    const float* b;
    float s;
    TARVANE_HOST_DEVICE void operator()(std::uint64_t i) const { modulateAndNormalizeElement(c, a, b, std::int64_t(i), s); }
};

struct modulateAndNormalize_conj_kernel {
    float* a;
    const float* b;
    float s;
    TARVANE_HOST_DEVICE void operator()(std::uint64_t i) const { modulateAndNormalizeConjElement(a, b, std::int64_t(i), s); }
};

struct modulateAndNormalize_kernel {
    float* a;
    const float* b;
    float s;
    TARVANE_HOST_DEVICE void operator()(std::uint64_t i) const { modulateAndNormalizeElement(a, a, b, std::int64_t(i), s); }
};

// One PSF voxel per index.
struct fftShiftKernel {
    const float* src;
    float* dst;
    int kDim0, kDim1, kDim2, imDim0, imDim1, imDim2;
    TARVANE_HOST_DEVICE void operator()(std::uint64_t t) const
    {
        fftShiftElement(src, dst, std::int64_t(t), kDim0, kDim1, kDim2, imDim0, imDim1, imDim2);
    }
};

// Launchers on the calling thread's current device. N counts complex values.
// c = (a * b) * s; a and b unchanged.
void modulateAndNormalize_outOfPlace(float* c, const float* a, const float* b, std::int64_t N, float s);
// a = (a * conj(b)) * s.
void modulateAndNormalize_conj(float* a, const float* b, std::int64_t N, float s);
// a = (a * b) * s.
void modulateAndNormalize(float* a, const float* b, std::int64_t N, float s);

// Places the PSF src (kDim2 fastest) into the zeroed block dst (imDim2 fastest), centred on voxel
// 0; extents are given slowest first. A PSF larger than the block along any axis would wrap onto
// itself: it is refused with a message and result 1, and dst is left as it was. Returns 0 on
// success.
int fftShift(const float* src, float* dst, int kDim0, int kDim1, int kDim2, int imDim0, int imDim1, int imDim2);
