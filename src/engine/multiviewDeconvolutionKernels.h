// Spectral products, PSF placement and the fused element-wise steps of the deconvolution engine.
//
// Spectra are flat runs of N complex values stored as float pairs, real part first (the layout
// of fftPlan's half spectrum). The kernels below run on both backends through the dispatch
// (dispatch.h); their CUDA launches are instantiated in multiviewDeconvolutionKernels.cu.
//
// The fused steps do per element exactly the operations, in the same order, that the separate
// element-wise operations of commonCUDA.h would do one pass each, so they round alike.
#pragma once

#include "backend/commonCUDA.h"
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

// The ratio of a view to the blurred estimate, with NaN and infinite ratios replaced by 0 (the
// in-place division op_div_inv, then op_isnan and op_isinf with 0).
struct correctionRatioKernel {
    float* blurred;
    const float* view;
    TARVANE_HOST_DEVICE void operator()(std::uint64_t i) const
    {
        const float ratio = div_inv_func()(blurred[i], view[i]);
        blurred[i] = isinf_func()(isnan_func()(ratio, 0.0f), 0.0f);
    }
};

// Voxels outside the box [lower, upper) of a block (extents dims, x fastest) hold no data: their
// ratio becomes 1, so that they neither pull the estimate down as observed zeros would nor carry
// the far side of the block onto this one through the circular convolutions.
struct unobservedRatioKernel {
    float* ratio;
    std::uint32_t dims[3];
    std::uint32_t lower[3];
    std::uint32_t upper[3];
    TARVANE_HOST_DEVICE void operator()(std::uint64_t i) const
    {
        const std::uint32_t x = std::uint32_t(i % dims[0]);
        const std::uint32_t y = std::uint32_t((i / dims[0]) % dims[1]);
        const std::uint32_t z = std::uint32_t(i / (std::uint64_t(dims[0]) * dims[1]));
        if (x < lower[0] || x >= upper[0] || y < lower[1] || y >= upper[1] || z < lower[2] || z >= upper[2])
            ratio[i] = 1.0f;
    }
};

// The standard update keeps every view's weight as its share of the voxel in 255ths, one byte a
// voxel instead of four: the shares of all views at a voxel add up to exactly 255, so the weighted
// sum of corrections stays a weighted mean; each share is within one 255th of the exact one.
constexpr float weightShareUnit = 1.0f / 255.0f;

// The shares of the views in order: with partial the sum of the weights of views 0 to v and total
// that of all views (normalised by it), view v's share is round(255 * partial / total) less the
// shares of views 0 to v - 1, which rounded holds as one number; rounded then becomes view v's
// too. Where the total is 0 or not finite, no view has a share.
struct weightShareKernel {
    const float* partial;
    const float* total;
    std::uint8_t* rounded;
    std::uint8_t* share;
    TARVANE_HOST_DEVICE void operator()(std::uint64_t i) const
    {
        const float t = total[i];
        float fraction = t > 0.0f && t <= 3.4e38f ? partial[i] / t : 0.0f;
        fraction = fraction > 1.0f ? 1.0f : (fraction > 0.0f ? fraction : 0.0f);
        const std::uint8_t upTo = std::uint8_t(fraction * 255.0f + 0.5f);
        const std::uint8_t before = rounded[i];
        share[i] = upTo > before ? std::uint8_t(upTo - before) : std::uint8_t(0);
        rounded[i] = upTo > before ? upTo : before;
    }
};

// Where the weighted corrections of one iteration are summed, as the engine names it: the sum, the
// view's weight shares (null: the views are not weighted), and whether the view is the first, whose
// sum starts at 0 instead of reading the sum.
struct correctionSumTarget {
    float* sum;
    const std::uint8_t* share;
    bool first;
};

// The running sum: sum + weight * correction (the compound op_compound_mul, the weight the view's
// share times weightShareUnit), or sum + correction without weights (op_add). The two choices are
// fixed at compile time, so the loops vectorise.
template <bool weighted, bool first>
struct correctionSum {
    float* sum;
    const std::uint8_t* share;
    TARVANE_HOST_DEVICE float with(const float* correction, std::uint64_t i) const
    {
        const float previous = first ? 0.0f : sum[i];
        if constexpr (weighted)
            return previous + mul_func()(float(share[i]) * weightShareUnit, correction[i]);
        else
            return previous + correction[i];
    }
};

// The spectral product c = (a * b) * s of the complex values firstValue, firstValue + 1, ..., where
// c still holds the correction of the previous view as nVox packed reals: before complex value i
// overwrites floats 2i and 2i + 1, their corrections join the running sum, read where the
// product's store brings them into the cache anyway. wholePairs: both floats of every value hold
// corrections (values below nVox / 2); otherwise only the floats below nVox do.
template <class Sum, bool wholePairs>
struct modulateAndNormalizeAccumulating_kernel {
    float* c;
    const float* a;
    const float* b;
    float s;
    Sum previousView;
    std::uint64_t firstValue;
    std::uint64_t nVox;
    TARVANE_HOST_DEVICE void operator()(std::uint64_t t) const
    {
        const std::uint64_t i = firstValue + t;
        if constexpr (wholePairs) {
            previousView.sum[2 * i] = previousView.with(c, 2 * i);
            previousView.sum[2 * i + 1] = previousView.with(c, 2 * i + 1);
        } else {
            for (std::uint64_t j = 2 * i; j < 2 * i + 2 && j < nVox; ++j)
                previousView.sum[j] = previousView.with(c, j);
        }
        modulateAndNormalizeElement(c, a, b, std::int64_t(i), s);
    }
};

// J = J * factor, the factor first divided by the total-variation factor when tvTerm is given
// (tvRegElement); with estimateCopy given, the new J is also stored there (the buffer the next
// transform of J starts from; it may be the buffer the factor was read from).
// The least factor of one update of J where it is floored: every step of the sequential update and
// every update with the unmatched back projector, whose negative lobes otherwise let regions of J
// fall to 0 under positive views, where the next ratios explode. Measured on phantoms: 0.05 and
// 0.2 converged alike, 0.2 a little faster in the first sweeps; on ordinary data the floor is
// never reached by the matched sequential update.
constexpr float leastFactor = 0.2f;
// Far below any count or normalised intensity, far above where float squares underflow.
constexpr float leastEstimate = 1e-12f;

struct estimateMultiplication {
    float* J;
    const float* tvTerm;
    float lambdaTV;
    float* estimateCopy;
    // With floored, factors below leastFactor count as leastFactor: J cannot collapse in one step;
    // and J below leastEstimate becomes 0, where no view sees anything and J would otherwise shrink
    // by the floor forever, until the squares of its gradient underflow, the total-variation term
    // turns NaN and its floor multiplies J by 1000 per step.
    bool floored = false;
    TARVANE_HOST_DEVICE void apply(std::uint64_t i, float factor) const
    {
        if (floored && !(factor > leastFactor))
            factor = leastFactor;
        if (tvTerm != nullptr)
            factor = tvRegElement(factor, tvTerm[i], lambdaTV);
        float updated = J[i] * factor;
        if (floored && updated < leastEstimate)
            updated = 0.0f;
        J[i] = updated;
        if (estimateCopy != nullptr)
            estimateCopy[i] = updated;
    }
};

// The end of a standard iteration: the last view's correction joins the sum, and the sum, scaled
// (1 / numViews without weights: the mean; 1 with weights, which changes nothing), multiplies J.
template <class Sum>
struct estimateUpdateKernel {
    estimateMultiplication multiply;
    Sum lastView;
    const float* correction;
    float scale;
    TARVANE_HOST_DEVICE void operator()(std::uint64_t i) const
    {
        multiply.apply(i, lastView.with(correction, i) * scale);
    }
};

// One view's step of the sequential update: J = J * (1 - w + w * c), w the view's weight relative
// to the largest weight of all views at the voxel (J * c without weights): the plain
// Lucy-Richardson step of that view, taken in full where the view sees best. (Squaring c, a fixed
// over-relaxation, converged in fewer sweeps but peaked early and then amplified noise.)
struct sequentialUpdateKernel {
    estimateMultiplication multiply;
    const float* correction;
    const float* relativeWeight;  // null: the views are not weighted
    TARVANE_HOST_DEVICE void operator()(std::uint64_t i) const
    {
        const float c = correction[i];
        if (relativeWeight == nullptr) {
            multiply.apply(i, c);
            return;
        }
        const float w = relativeWeight[i];
        multiply.apply(i, (1.0f - w) + w * c);
    }
};

// Launchers on the calling thread's current device. N counts complex values.
// c = (a * b) * s; a and b unchanged.
void modulateAndNormalize_outOfPlace(float* c, const float* a, const float* b, std::int64_t N, float s);
// a = (a * conj(b)) * s.
void modulateAndNormalize_conj(float* a, const float* b, std::int64_t N, float s);
// a = (a * b) * s.
void modulateAndNormalize(float* a, const float* b, std::int64_t N, float s);

// blurred = the ratio view / blurred, NaN and infinite ratios 0; nVox elements.
void correctionRatio(float* blurred, const float* view, std::uint64_t nVox);
// The ratios of the block's voxels outside the observed box set to 1 (unobservedRatioKernel).
void markUnobservedRatio(const unobservedRatioKernel& kernel);
// c = (a * b) * s over N complex values, after the nVox corrections c held joined previousView.
void modulateAndNormalize_accumulating(float* c, const float* a, const float* b, std::int64_t N, float s,
                                       const correctionSumTarget& previousView, std::uint64_t nVox);
// The end of a standard iteration (estimateUpdateKernel) over nVox elements.
void updateEstimate(const estimateMultiplication& multiply, const correctionSumTarget& lastView,
                    const float* correction, float scale, std::uint64_t nVox);
// One view's step of the sequential update over nVox elements.
void updateEstimate(const sequentialUpdateKernel& update, std::uint64_t nVox);
// The weight shares of one view (weightShareKernel) over nVox elements.
void weightShares(const weightShareKernel& kernel, std::uint64_t nVox);
// largest = max(largest, w) element by element.
void keepLargest(float* largest, const float* w, std::uint64_t nVox);

// Places the PSF src (kDim2 fastest) into the zeroed block dst (imDim2 fastest), centred on voxel
// 0; extents are given slowest first. A PSF larger than the block along any axis would wrap onto
// itself: it is refused with tarvane::error (status::failure), and dst is left as it was.
void fftShift(const float* src, float* dst, int kDim0, int kDim1, int kDim2, int imDim0, int imDim1, int imDim2);
