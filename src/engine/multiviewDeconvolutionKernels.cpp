/*
 * Runs the per-element kernels of the header over whole arrays, each launch tagged with a source
 * name and line for failure reports. In a standard iteration the sum of corrections has no pass of
 * its own: the next view's spectral product adds the previous view's correction just before
 * overwriting it, and the standard updateEstimate adds the last one. The sequential update instead
 * multiplies the estimate after each view and keeps no such sum.
 */
#include "engine/multiviewDeconvolutionKernels.h"

#include "backend/error.h"

namespace {

// Launch failures are reported under the deconvolution engine that launches these kernels.
const char* const sourceFile = "src/multiviewDeconvolution";

// A negative N becomes 0 elements; a plain cast would wrap to a huge unsigned count.
std::uint64_t count(std::int64_t N)
{
    return N > 0 ? std::uint64_t(N) : 0;
}

}  // namespace

void modulateAndNormalize_outOfPlace(float* c, const float* a, const float* b, std::int64_t N, float s)
{
    gpu::forEach(count(N), modulateAndNormalize_outOfPlace_kernel{c, a, b, s}, {sourceFile, __LINE__});
}

void modulateAndNormalize_conj(float* a, const float* b, std::int64_t N, float s)
{
    gpu::forEach(count(N), modulateAndNormalize_conj_kernel{a, b, s}, {sourceFile, __LINE__});
}

void modulateAndNormalize(float* a, const float* b, std::int64_t N, float s)
{
    gpu::forEach(count(N), modulateAndNormalize_kernel{a, b, s}, {sourceFile, __LINE__});
}

void correctionRatio(float* blurred, const float* view, std::uint64_t nVox)
{
    gpu::forEach(nVox, correctionRatioKernel{blurred, view}, {sourceFile, __LINE__});
}

// Must follow correctionRatio, which writes every voxel and would overwrite these ones.
void markUnobservedRatio(const unobservedRatioKernel& kernel)
{
    gpu::forEach(std::uint64_t(kernel.dims[0]) * kernel.dims[1] * kernel.dims[2], kernel, {sourceFile, __LINE__});
}

namespace {

// Calls launch(correctionSum<weighted, first>{...}) for the target's choices.
template <class Launch>
void withCorrectionSum(const correctionSumTarget& target, Launch&& launch)
{
    // Turns the run-time null test and first flag into one of four types, so the per-voxel loop
    // carries neither branch.
    if (target.share != nullptr) {
        if (target.first)
            launch(correctionSum<true, true>{target.sum, target.share});
        else
            launch(correctionSum<true, false>{target.sum, target.share});
    } else {
        if (target.first)
            launch(correctionSum<false, true>{target.sum, nullptr});
        else
            launch(correctionSum<false, false>{target.sum, nullptr});
    }
}

}  // namespace

void modulateAndNormalize_accumulating(float* c, const float* a, const float* b, std::int64_t N, float s,
                                       const correctionSumTarget& previousView, std::uint64_t nVox)
{
    const std::uint64_t values = count(N);
    // Values below pairs overwrite two corrections each, the rest one or none. With nVox = 5 and N
    // = 3, pairs is 2: the first launch sums floats 0 to 3, the second only float 4, as float 5 is
    // padding. N must be at least nVox / 2 rounded up, or the last corrections are lost.
    const std::uint64_t pairs = nVox / 2 < values ? nVox / 2 : values;
    withCorrectionSum(previousView, [&](auto sum) {
        using Sum = decltype(sum);
        gpu::forEach(pairs, modulateAndNormalizeAccumulating_kernel<Sum, true>{c, a, b, s, sum, 0, nVox},
                     {sourceFile, __LINE__});
        gpu::forEach(values - pairs, modulateAndNormalizeAccumulating_kernel<Sum, false>{c, a, b, s, sum, pairs, nVox},
                     {sourceFile, __LINE__});
    });
}

void updateEstimate(const estimateMultiplication& multiply, const correctionSumTarget& lastView,
                    const float* correction, float scale, std::uint64_t nVox)
{
    withCorrectionSum(lastView, [&](auto sum) {
        gpu::forEach(nVox, estimateUpdateKernel<decltype(sum)>{multiply, sum, correction, scale}, {sourceFile, __LINE__});
    });
}

void updateEstimate(const sequentialUpdateKernel& update, std::uint64_t nVox)
{
    gpu::forEach(nVox, update, {sourceFile, __LINE__});
}

// Call in view order with the same rounded array, zeroed before view 0. Running fractions 0.25,
// 0.5 and 1 round to 64, 128 and 255, giving shares 64, 64 and 127.
void weightShares(const weightShareKernel& kernel, std::uint64_t nVox)
{
    gpu::forEach(nVox, kernel, {sourceFile, __LINE__});
}

void keepLargest(float* largest, const float* w, std::uint64_t nVox)
{
    gpu::forEach(nVox, elementwiseOperationInPlace_kernel<threshold_func, const float*>{largest, w, {}},
                 {sourceFile, __LINE__});
}

void fftShift(const float* src, float* dst, int kDim0, int kDim1, int kDim2, int imDim0, int imDim1, int imDim2)
{
    // The kernel adds the block extent only once before its modulo, which suffices because the
    // centre index never exceeds that extent: for 5 voxels in 8, voxel 0 lands at 6 and voxel 2 at
    // 0.
    if (kDim0 < 1 || kDim1 < 1 || kDim2 < 1 || kDim0 > imDim0 || kDim1 > imDim1 || kDim2 > imDim2)
        tarvane::fail(tarvane::status::failure, "ERROR: fftShiftKernel: PSF of ", kDim2, " x ", kDim1, " x ", kDim0,
                      " voxels does not fit in a block of ", imDim2, " x ", imDim1, " x ", imDim0, " voxels");
    const std::uint64_t nK = std::uint64_t(kDim0) * kDim1 * kDim2;
    gpu::forEach(nK, fftShiftKernel{src, dst, kDim0, kDim1, kDim2, imDim0, imDim1, imDim2}, {sourceFile, __LINE__});
}
