/*
 * Builds Gaussian and derivative-of-Gaussian taps and runs them over volumes as one-axis passes.
 * Every such pass goes through the pass template, which packs the volume, taps and store into a
 * kernel and hands it to gpu::forEachStrip. The smoothing and gradient functions chain passes
 * through caller-supplied buffers, so the order of passes decides which buffer is still intact
 * when the next one reads it. The overloads taking viewDims only unpack the extents.
 */
#include "engine/convolutionTexture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "backend/error.h"
#include "backend/gpuRuntime.h"
#include "engine/convolutionKernels.h"
#include "views/multiviewImage.h"

namespace {

// Source path printed in fatal runtime error lines of this module.
const char* const moduleSource = "src/separableConvolution3D_texture/convolutionTexture";

// A failed pass launch prints the name of the plain kernel of its axis; the caller goes on.
const char* const passKernelNames[3] = {"convolutionRowsKernel", "convolutionColumnsKernel",
                                        "convolutionDepthKernel"};

template <int axis, class Store>
void pass(float* dst, const float* src, int W, int H, int D, const convolutionKernel1D& kernel, Store store = {},
          int first = 0, int end = -1)
{
    // A negative end means the whole axis, so only a non-negative end can make the range empty:
    // first = 0, end = 0 does nothing, while end = -1 covers everything.
    if (W <= 0 || H <= 0 || D <= 0 || (end >= 0 && end <= first))
        return;
    const convolution::convolutionPassKernel<axis, Store> k{dst, src, W, H, D, kernel, store, first, end};
    gpu::forEachStrip(k.rows(), std::uint64_t(W), k, {moduleSource, __LINE__, passKernelNames[axis]});
}

// Taps built in single precision exactly as the filters are defined; not renormalised, so a
// truncated Gaussian sums to slightly less than 1.
float gaussianTap(float sigma, int k)
{
    // For sigma 2 the tap is about 0.199 at k = 0 and 0.121 at k = 2. Sigma must be nonzero even
    // for radius 0, where the exponent would otherwise be 0 / 0.
    return expf(powf(static_cast<float>(k), 2.0f) * (-0.5f) / (sigma * sigma)) * 0.3989423f / sigma;
}

template <class Tap>
convolutionKernel1D kernelOf(int R, Tap tap)
{
    // A negative R still gets one element, so taps.data() points at real storage; the loop then
    // fills nothing and the constructor copies nothing.
    std::vector<float> taps(static_cast<std::size_t>(2 * std::max(R, 0) + 1));
    for (int k = -R; k <= R; ++k)
        taps[static_cast<std::size_t>(R + k)] = tap(k);
    return convolutionKernel1D(taps.data(), R);
}

convolutionKernel1D gaussianKernel(float sigma, int R)
{
    return kernelOf(R, [=](int k) { return gaussianTap(sigma, k); });
}

convolutionKernel1D derivativeOfGaussianKernel(float sigma, int R)
{
    // A pass multiplies the element at +k by taps[R - k], which reverses the taps. The minus sign
    // makes up for that: with sigma 2, tap(-1) is about +0.044 and meets the next element, so a
    // rising line gives a positive derivative.
    return kernelOf(R, [=](int k) { return -gaussianTap(sigma, k) * static_cast<float>(k) / (sigma * sigma); });
}

}  // namespace

convolutionKernel1D::convolutionKernel1D(const float* values, int R) : radius(R)
{
    const int length = 2 * R + 1;
    // Checked before the copy, since taps has a fixed size: radius 99 needs 199 entries and fits,
    // radius 100 needs 201 and throws.
    if (length > MAX_KERNEL_LENGTH) {
        char line[160];
        std::snprintf(line, sizeof line,
                      "ERROR: setConvolutionKernel : kernel length %d is too long. Change variable "
                      "MAX_KERNEL_LENGTH and recompile code",
                      length);
        throw tarvane::error(tarvane::status::kernelTooLong, line);
    }
    std::copy(values, values + std::max(length, 0), taps);
}

// The nine launchers differ only in axis and form.
#define TARVANE_PASS_LAUNCHER(name, axis, store)                                                      \
    void name(float* dst, const float* src, int W, int H, int D, const convolutionKernel1D& kernel) \
    {                                                                                                 \
        pass<axis, convolution::store>(dst, src, W, H, D, kernel);                                    \
    }

TARVANE_PASS_LAUNCHER(convolutionRowsGPU, convolutionAxisX, storePlain)
TARVANE_PASS_LAUNCHER(convolutionRowsGPU_add, convolutionAxisX, storeAdd)
TARVANE_PASS_LAUNCHER(convolutionRowsGPU_square, convolutionAxisX, storeSquare)
TARVANE_PASS_LAUNCHER(convolutionColumnsGPU, convolutionAxisY, storePlain)
TARVANE_PASS_LAUNCHER(convolutionColumnsGPU_add, convolutionAxisY, storeAdd)
TARVANE_PASS_LAUNCHER(convolutionColumnsGPU_square, convolutionAxisY, storeSquare)
TARVANE_PASS_LAUNCHER(convolutionDepthGPU, convolutionAxisZ, storePlain)
TARVANE_PASS_LAUNCHER(convolutionDepthGPU_add, convolutionAxisZ, storeAdd)
TARVANE_PASS_LAUNCHER(convolutionDepthGPU_square, convolutionAxisZ, storeSquare)

#undef TARVANE_PASS_LAUNCHER

void gaussianSmoothPlanes(float* dst, const float* src, float* work, int W, int H, int D, const float sigma[3],
                          const int radius[3])
{
    // A pass reads neighbours of the element it writes, so it cannot work in place. The x result
    // goes to work, and as the second pass reads only work, dst may be src.
    convolutionRowsGPU(work, src, W, H, D, gaussianKernel(sigma[0], radius[0]));
    convolutionColumnsGPU(dst, work, W, H, D, gaussianKernel(sigma[1], radius[1]));
}

void gaussianSmoothDepth(float* dst, const float* src, int W, int H, int D, const float sigma[3], const int radius[3],
                         int first, int end)
{
    // dst must not be src here: planes already written would be read again as sources for the
    // following planes.
    pass<convolutionAxisZ>(dst, src, W, H, D, gaussianKernel(sigma[2], radius[2]), convolution::storePlain{}, first,
                           end);
}

void gaussianSmooth3D(float* src, float* dst, int W, int H, int D, const float sigma[3], const int radius[3])
{
    // dst serves as scratch for the x pass, then receives the final z pass once src holds the
    // planes smoothed along x and y.
    gaussianSmoothPlanes(src, src, dst, W, H, D, sigma, radius);
    gaussianSmoothDepth(dst, src, W, H, D, sigma, radius, 0, D);
}

void normalizedGradientDivergence3D(const float* J, float* gx, float* gy, float* gz, float* dst, int W, int H,
                                    int D, float sigma, int radius)
{
    // Built before the extents are checked, so a radius that is too large throws even for an empty
    // volume.
    const convolutionKernel1D derivative = derivativeOfGaussianKernel(sigma, radius);
    // The passes check this themselves, but the divergence launch below does not go through pass,
    // and its kernel divides by H.
    if (W <= 0 || H <= 0 || D <= 0)
        return;
    pass<convolutionAxisX>(gx, J, W, H, D, derivative, convolution::storePlain{});
    pass<convolutionAxisY>(gy, J, W, H, D, derivative, convolution::storePlain{});
    // Must be the last filter: its store reads the raw derivatives from gx and gy at the same
    // voxel and overwrites them with normalised values.
    pass<convolutionAxisZ>(gz, J, W, H, D, derivative, convolution::storeNormalizedGradient{gx, gy});
    // The differences read neighbouring voxels of all three components, so they need a launch of
    // their own after normalisation has covered the volume.
    const convolution::divergenceKernel differences{dst, gx, gy, gz, W, H, D};
    gpu::forEachStrip(differences.rows(), std::uint64_t(W), differences, {moduleSource, __LINE__});
}

// Volumes of the system are three-dimensional: extents past ndims are taken as 1.
namespace {
int extent(const viewDims& dims, int axis)
{
    // A two-dimensional view thus gets depth 1, and the z pass clamps every source to that single
    // plane.
    return axis < dims.ndims ? static_cast<int>(dims.dims[axis]) : 1;
}
}  // namespace

void gaussianSmooth3D(float* src, float* dst, const viewDims& dims, const float sigma[3], const int radius[3])
{
    gaussianSmooth3D(src, dst, extent(dims, 0), extent(dims, 1), extent(dims, 2), sigma, radius);
}

void normalizedGradientDivergence3D(const float* J, float* gx, float* gy, float* gz, float* dst,
                                    const viewDims& dims, float sigma, int radius)
{
    normalizedGradientDivergence3D(J, gx, gy, gz, dst, extent(dims, 0), extent(dims, 1), extent(dims, 2), sigma,
                                   radius);
}
