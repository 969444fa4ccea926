#include "engine/convolutionTexture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "backend/commonCUDA.h"
#include "backend/error.h"
#include "backend/gpuRuntime.h"
#include "engine/convolutionKernels.h"
#include "views/multiviewImage.h"

namespace {

// Source path printed in fatal runtime error lines of this module, and the lines of the calls
// that the failures stand for.
const char* const moduleSource = "src/separableConvolution3D_texture/convolutionTexture";
constexpr int lineMagnitudeClear = 1437;
constexpr int lineSquareRoot = 1454;
constexpr int lineDivergenceClear = 1544;
constexpr int lineDivision[3] = {1549, 1557, 1564};

// A failed pass launch prints the name of the plain kernel of its axis; the caller goes on.
const char* const passKernelNames[3] = {"convolutionRowsKernel", "convolutionColumnsKernel",
                                        "convolutionDepthKernel"};

template <int axis, class Store>
void pass(float* dst, const float* src, int W, int H, int D, const convolutionKernel1D& kernel)
{
    if (W <= 0 || H <= 0 || D <= 0)
        return;
    const convolution::convolutionPassKernel<axis, Store> k{dst, src, W, H, D, kernel};
    gpu::forEachStrip(k.rows(), std::uint64_t(W), k, {moduleSource, __LINE__, passKernelNames[axis]});
}

std::uint64_t voxelCount(int W, int H, int D)
{
    return static_cast<std::uint64_t>(W) * static_cast<std::uint64_t>(H) * static_cast<std::uint64_t>(D);
}

// Taps built in single precision exactly as the filters are defined; not renormalised, so a
// truncated Gaussian sums to slightly less than 1.
float gaussianTap(float sigma, int k)
{
    return expf(powf(static_cast<float>(k), 2.0f) * (-0.5f) / (sigma * sigma)) * 0.3989423f / sigma;
}

template <class Tap>
convolutionKernel1D kernelOf(int R, Tap tap)
{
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
    return kernelOf(R, [=](int k) { return -gaussianTap(sigma, k) * static_cast<float>(k) / (sigma * sigma); });
}

}  // namespace

convolutionKernel1D::convolutionKernel1D(const float* values, int R) : radius(R)
{
    const int length = 2 * R + 1;
    if (length > MAX_KERNEL_LENGTH) {
        char line[160];
        std::snprintf(line, sizeof line,
                      "ERROR: setConvolutionKernel : kernel length %d is too long. Change variable "
                      "MAX_KERNEL_LENGTH and recompile code",
                      length);
        throw tarvane::error(statusKernelTooLong, line);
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

void gaussianSmooth3D(float* src, float* dst, int W, int H, int D, const float sigma[3], const int radius[3])
{
    convolutionRowsGPU(dst, src, W, H, D, gaussianKernel(sigma[0], radius[0]));
    convolutionColumnsGPU(src, dst, W, H, D, gaussianKernel(sigma[1], radius[1]));
    convolutionDepthGPU(dst, src, W, H, D, gaussianKernel(sigma[2], radius[2]));
}

void gradientMagnitude3D(const float* src, float* dst, int W, int H, int D, float sigma, int radius)
{
    const convolutionKernel1D derivative = derivativeOfGaussianKernel(sigma, radius);
    const std::uint64_t n = voxelCount(W, H, D);
    gpu::deviceMemsetZero(dst, n * sizeof(float), moduleSource, lineMagnitudeClear);
    convolutionRowsGPU_square(dst, src, W, H, D, derivative);
    convolutionColumnsGPU_square(dst, src, W, H, D, derivative);
    convolutionDepthGPU_square(dst, src, W, H, D, derivative);
    gpu::forEach(n, elementwiseOperationInPlace_kernel<convolution::sqRoot_func, float>{dst, 0.0f, {}},
                 {moduleSource, lineSquareRoot});
}

void normalizedGradientDivergence3D(const float* J, const float* gradMag, float* scratch, float* dst, int W,
                                    int H, int D, float sigma, int radius)
{
    using passLauncher = void (*)(float*, const float*, int, int, int, const convolutionKernel1D&);
    const passLauncher plain[3] = {convolutionRowsGPU, convolutionColumnsGPU, convolutionDepthGPU};
    const passLauncher add[3] = {convolutionRowsGPU_add, convolutionColumnsGPU_add, convolutionDepthGPU_add};
    const convolutionKernel1D derivative = derivativeOfGaussianKernel(sigma, radius);
    // Entries 0, 1, 2 are the taps of k = -1, 0, 1; with the pass's tap order this computes
    // scratch(next) - scratch(previous), so dst gets +2 div(grad J / |grad J|) and the update
    // that divides by 1 - lambda * dst damps bright peaks.
    const float differenceTaps[3] = {1.0f, 0.0f, -1.0f};
    const convolutionKernel1D difference(differenceTaps, 1);
    const std::uint64_t n = voxelCount(W, H, D);
    gpu::deviceMemsetZero(dst, n * sizeof(float), moduleSource, lineDivergenceClear);
    for (int axis = 0; axis < 3; ++axis) {
        plain[axis](scratch, J, W, H, D, derivative);
        gpu::forEach(n, elementwiseOperationInPlace_kernel<div_func, const float*>{scratch, gradMag, {}},
                     {moduleSource, lineDivision[axis]});
        add[axis](dst, scratch, W, H, D, difference);
    }
}

// Volumes of the system are three-dimensional: extents past ndims are taken as 1.
namespace {
int extent(const viewDims& dims, int axis)
{
    return axis < dims.ndims ? static_cast<int>(dims.dims[axis]) : 1;
}
}  // namespace

void gaussianSmooth3D(float* src, float* dst, const viewDims& dims, const float sigma[3], const int radius[3])
{
    gaussianSmooth3D(src, dst, extent(dims, 0), extent(dims, 1), extent(dims, 2), sigma, radius);
}

void gradientMagnitude3D(const float* src, float* dst, const viewDims& dims, float sigma, int radius)
{
    gradientMagnitude3D(src, dst, extent(dims, 0), extent(dims, 1), extent(dims, 2), sigma, radius);
}

void normalizedGradientDivergence3D(const float* J, const float* gradMag, float* scratch, float* dst,
                                    const viewDims& dims, float sigma, int radius)
{
    normalizedGradientDivergence3D(J, gradMag, scratch, dst, extent(dims, 0), extent(dims, 1), extent(dims, 2),
                                   sigma, radius);
}
