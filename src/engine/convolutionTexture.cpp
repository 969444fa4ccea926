#include "engine/convolutionTexture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "backend/commonCUDA.h"
#include "backend/gpuRuntime.h"
#include "views/multiviewImage.h"
#include "engine/convolutionKernels.h"

namespace {

// Source path printed in fatal runtime error lines of this module.
const char* const moduleSource = "src/separableConvolution3D_texture/convolutionTexture";

enum passForm : int { formPlain = 0, formAdd = 1, formSquare = 2 };

// Tap arrays of the host backend: one set per host device, as a GPU keeps its own constant
// memory. The host device list has a single entry; a few slots leave room without cost.
constexpr int maxHostDevices = 8;
float c_KernelLat[maxHostDevices][MAX_KERNEL_LENGTH];
float c_KernelAx[maxHostDevices][MAX_KERNEL_LENGTH];
float c_KernelEle[maxHostDevices][MAX_KERNEL_LENGTH];

float* hostTaps(int axis)
{
    const int device = gpu::currentDevice();
    if (device < 0 || device >= maxHostDevices)
        gpu::fatalRuntimeError("invalid device ordinal", moduleSource, __LINE__);
    switch (axis) {
    case convolutionAxisX:
        return c_KernelLat[device];
    case convolutionAxisY:
        return c_KernelAx[device];
    default:
        return c_KernelEle[device];
    }
}

#if defined(TARVANE_HAVE_CUDA)
bool onCuda()
{
    return gpu::currentBackend() == gpu::backendKind::cuda;
}
#endif

// Width of the x strip one task of a y or z pass works on: the 2R + 1 source rows of a strip
// stay in the first-level cache while the task walks along the pass axis.
constexpr int stripWidth = 256;
// Outputs summed at once in registers; the source rows are read once per block of outputs.
constexpr int registerBlock = 16;

// out[x] (x < len) receives the sum over j = 0 ... 2R, in increasing order, of rows[j][x] *
// taps[2R - j]: with rows[j] the source line moved by k = j - R this is the pass's sum over
// k = -R ... R of src(x + k) * taps[R - k].
template <class Store>
inline void tapSum(float* out, const float* const* rows, const float* taps, int R, int len)
{
    const Store store;
    int x = 0;
    for (; x + registerBlock <= len; x += registerBlock) {
        float acc[registerBlock] = {};
        for (int j = 0; j <= 2 * R; ++j) {
            const float t = taps[2 * R - j];
            const float* r = rows[j] + x;
            for (int u = 0; u < registerBlock; ++u)
                acc[u] += r[u] * t;
        }
        for (int u = 0; u < registerBlock; ++u)
            store(out[x + u], acc[u]);
    }
    for (; x < len; ++x) {
        float s = 0.0f;
        for (int j = 0; j <= 2 * R; ++j)
            s += rows[j][x] * taps[2 * R - j];
        store(out[x], s);
    }
}

// x pass: each row is copied once into a buffer extended by R clamped elements on both sides,
// whose shifted starts are the 2R + 1 source lines.
template <class Store>
void hostRowsPass(float* dst, const float* src, int W, int H, int D, int R, const float* taps)
{
    const std::uint64_t rows = static_cast<std::uint64_t>(H) * static_cast<std::uint64_t>(D);
    gpu::parallelFor(rows, [=](std::uint64_t row) {
        thread_local std::vector<float> padded;
        padded.resize(static_cast<std::size_t>(W) + 2 * R);
        const float* in = src + row * static_cast<std::uint64_t>(W);
        float* p = padded.data();
        std::fill(p, p + R, in[0]);
        std::copy(in, in + W, p + R);
        std::fill(p + R + W, p + 2 * R + W, in[W - 1]);
        const float* lines[MAX_KERNEL_LENGTH];
        for (int j = 0; j <= 2 * R; ++j)
            lines[j] = p + j;
        tapSum<Store>(dst + row * static_cast<std::uint64_t>(W), lines, taps, R, W);
    });
}

// y and z passes: a task owns a strip of up to stripWidth x positions in one plane (y pass) or
// one row position y (z pass) and walks the pass axis; the source lines of an output row are
// whole strip rows, clamped at the ends of the axis.
template <class Store>
void hostStridedPass(float* dst, const float* src, int W, int H, int D, int R, const float* taps, int axis)
{
    const std::int64_t lineStride = axis == convolutionAxisY ? W : static_cast<std::int64_t>(W) * H;
    const int n = axis == convolutionAxisY ? H : D;
    const std::int64_t outerCount = axis == convolutionAxisY ? D : H;
    const std::int64_t outerStride = axis == convolutionAxisY ? static_cast<std::int64_t>(W) * H : W;
    const int strips = (W + stripWidth - 1) / stripWidth;
    gpu::parallelFor(static_cast<std::uint64_t>(outerCount * strips), [=](std::uint64_t task) {
        const std::int64_t outer = static_cast<std::int64_t>(task) / strips;
        const int x0 = static_cast<int>(static_cast<std::int64_t>(task) % strips) * stripWidth;
        const int len = std::min(stripWidth, W - x0);
        const float* in = src + outer * outerStride + x0;
        float* out = dst + outer * outerStride + x0;
        const float* lines[MAX_KERNEL_LENGTH];
        for (int pos = 0; pos < n; ++pos) {
            for (int j = 0; j <= 2 * R; ++j)
                lines[j] = in + convolution::clampIndex(pos + j - R, n) * lineStride;
            tapSum<Store>(out + pos * lineStride, lines, taps, R, len);
        }
    });
}

template <class Store>
void hostPass(int axis, float* dst, const float* src, int W, int H, int D, int R)
{
    const float* taps = hostTaps(axis);
    if (axis == convolutionAxisX)
        hostRowsPass<Store>(dst, src, W, H, D, R, taps);
    else
        hostStridedPass<Store>(dst, src, W, H, D, R, taps, axis);
}

void requireKernelLength(int length);

void runPass(int axis, int form, float* dst, const float* src, int W, int H, int D, int R)
{
    if (W <= 0 || H <= 0 || D <= 0)
        return;
    // A radius beyond the tap array would read past it.
    requireKernelLength(2 * R + 1);
#if defined(TARVANE_HAVE_CUDA)
    if (onCuda())
        return convolutionCUDA::launchPass(axis, form, dst, src, W, H, D, R);
#endif
    switch (form) {
    case formPlain:
        return hostPass<convolution::storePlain>(axis, dst, src, W, H, D, R);
    case formAdd:
        return hostPass<convolution::storeAdd>(axis, dst, src, W, H, D, R);
    default:
        return hostPass<convolution::storeSquare>(axis, dst, src, W, H, D, R);
    }
}

std::uint64_t voxelCount(int W, int H, int D)
{
    return static_cast<std::uint64_t>(W) * static_cast<std::uint64_t>(H) * static_cast<std::uint64_t>(D);
}

void squareRootInPlace(float* a, std::uint64_t n, int checkLine)
{
#if defined(TARVANE_HAVE_CUDA)
    if (onCuda())
        return convolutionCUDA::squareRootInPlace(a, n, checkLine);
#endif
    (void)checkLine;
    gpu::parallelFor(n, [=](std::uint64_t i) { a[i] = convolution::sqRoot_func()(a[i], 0.0f); });
}

void divideInPlace(float* a, const float* b, std::uint64_t n, int checkLine)
{
#if defined(TARVANE_HAVE_CUDA)
    if (onCuda())
        return convolutionCUDA::divideInPlace(a, b, n, checkLine);
#endif
    (void)checkLine;
    gpu::parallelFor(n, [=](std::uint64_t i) { a[i] = div_func()(a[i], b[i]); });
}

// Taps built in single precision exactly as the filters are defined; not renormalised, so a
// truncated Gaussian sums to slightly less than 1.
std::vector<float> gaussianTaps(float sigma, int R)
{
    std::vector<float> taps(static_cast<std::size_t>(2 * std::max(R, 0) + 1));
    for (int k = -R; k <= R; ++k)
        taps[static_cast<std::size_t>(R + k)] =
            expf(powf(static_cast<float>(k), 2.0f) * (-0.5f) / (sigma * sigma)) * 0.3989423f / sigma;
    return taps;
}

std::vector<float> derivativeOfGaussianTaps(float sigma, int R)
{
    std::vector<float> taps(static_cast<std::size_t>(2 * std::max(R, 0) + 1));
    for (int k = -R; k <= R; ++k)
        taps[static_cast<std::size_t>(R + k)] =
            -(expf(powf(static_cast<float>(k), 2.0f) * (-0.5f) / (sigma * sigma)) * 0.3989423f / sigma) *
            static_cast<float>(k) / (sigma * sigma);
    return taps;
}

void requireKernelLength(int length)
{
    if (length > MAX_KERNEL_LENGTH) {
        std::printf("ERROR: setConvolutionKernel : kernel length %d is too long. Change variable "
                    "MAX_KERNEL_LENGTH and recompile code\n",
                    length);
        std::fflush(stdout);
        std::exit(10);
    }
}

}  // namespace

void setConvolutionKernel(int axis, const float* taps, int length)
{
    requireKernelLength(length);
    if (length <= 0)
        return;
#if defined(TARVANE_HAVE_CUDA)
    if (onCuda())
        return convolutionCUDA::setKernel(axis, taps, length);
#endif
    std::copy(taps, taps + length, hostTaps(axis));
}

// The nine launchers differ only in axis and form.
#define TARVANE_PASS_LAUNCHER(name, axis, form)                                 \
    void name(float* dst, const float* src, int W, int H, int D, int R)          \
    {                                                                            \
        runPass(axis, form, dst, src, W, H, D, R);                               \
    }

TARVANE_PASS_LAUNCHER(convolutionRowsGPU, convolutionAxisX, formPlain)
TARVANE_PASS_LAUNCHER(convolutionRowsGPU_add, convolutionAxisX, formAdd)
TARVANE_PASS_LAUNCHER(convolutionRowsGPU_square, convolutionAxisX, formSquare)
TARVANE_PASS_LAUNCHER(convolutionColumnsGPU, convolutionAxisY, formPlain)
TARVANE_PASS_LAUNCHER(convolutionColumnsGPU_add, convolutionAxisY, formAdd)
TARVANE_PASS_LAUNCHER(convolutionColumnsGPU_square, convolutionAxisY, formSquare)
TARVANE_PASS_LAUNCHER(convolutionDepthGPU, convolutionAxisZ, formPlain)
TARVANE_PASS_LAUNCHER(convolutionDepthGPU_add, convolutionAxisZ, formAdd)
TARVANE_PASS_LAUNCHER(convolutionDepthGPU_square, convolutionAxisZ, formSquare)

#undef TARVANE_PASS_LAUNCHER

void gaussianSmooth3D(float* src, float* dst, int W, int H, int D, const float sigma[3], const int radius[3])
{
    for (int pass = 0; pass < 3; ++pass) {
        const std::vector<float> taps = gaussianTaps(sigma[pass], radius[pass]);
        setConvolutionKernel(pass, taps.data(), 2 * radius[pass] + 1);
        switch (pass) {
        case 0:
            convolutionRowsGPU(dst, src, W, H, D, radius[0]);
            break;
        case 1:
            convolutionColumnsGPU(src, dst, W, H, D, radius[1]);
            break;
        default:
            convolutionDepthGPU(dst, src, W, H, D, radius[2]);
            break;
        }
    }
}

void gradientMagnitude3D(const float* src, float* dst, int W, int H, int D, float sigma, int radius)
{
    const std::vector<float> taps = derivativeOfGaussianTaps(sigma, radius);
    const int length = 2 * radius + 1;
    requireKernelLength(length);
    for (int axis = 0; axis < 3; ++axis)
        setConvolutionKernel(axis, taps.data(), length);
    const std::uint64_t n = voxelCount(W, H, D);
    gpu::deviceMemsetZero(dst, n * sizeof(float), moduleSource, 1437);
    convolutionRowsGPU_square(dst, src, W, H, D, radius);
    convolutionColumnsGPU_square(dst, src, W, H, D, radius);
    convolutionDepthGPU_square(dst, src, W, H, D, radius);
    squareRootInPlace(dst, n, 1454);
}

void normalizedGradientDivergence3D(const float* J, const float* gradMag, float* scratch, float* dst, int W,
                                    int H, int D, float sigma, int radius)
{
    const std::vector<float> taps = derivativeOfGaussianTaps(sigma, radius);
    const int length = 2 * radius + 1;
    // Entries 0, 1, 2 are the taps of k = -1, 0, 1; with the pass's tap order this computes
    // scratch(next) - scratch(previous), so dst gets +2 div(grad J / |grad J|) and the update
    // that divides by 1 - lambda * dst damps bright peaks.
    const float difference[3] = {1.0f, 0.0f, -1.0f};
    const int divisionLines[3] = {1549, 1557, 1564};
    const std::uint64_t n = voxelCount(W, H, D);
    gpu::deviceMemsetZero(dst, n * sizeof(float), moduleSource, 1544);
    for (int axis = 0; axis < 3; ++axis) {
        setConvolutionKernel(axis, taps.data(), length);
        runPass(axis, formPlain, scratch, J, W, H, D, radius);
        divideInPlace(scratch, gradMag, n, divisionLines[axis]);
        setConvolutionKernel(axis, difference, 3);
        runPass(axis, formAdd, dst, scratch, W, H, D, 1);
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
