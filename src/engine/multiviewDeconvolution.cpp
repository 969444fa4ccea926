#include "engine/multiviewDeconvolution.h"

#include <cmath>
#include <algorithm>
#include <cfloat>

#include "backend/commonCUDA.h"
#include "backend/error.h"
#include "backend/gpuRuntime.h"
#include "engine/backProjector.h"
#include "engine/multiviewDeconvolutionKernels.h"
#include "engine/convolutionTexture.h"

namespace {

// Source path printed in fatal runtime error lines of this module.
const char* const moduleSource = "src/multiviewDeconvolution";

// Total variation: derivative-of-Gaussian filters of sigma 2 and radius 10 along every axis.
constexpr float tvSigma = 2.0f;
constexpr int tvRadius = 10;

gpu::deviceArray<float> deviceFloats(std::uint64_t n, int line)
{
    return gpu::deviceArray<float>(n, moduleSource, line);
}

// On the host backend a device array would be a second host copy: the views, weights and estimate
// are used in their host arrays instead (the per-block preparation changes them in place, as it
// would change the device copies).
bool hostArraysServeAsDevice()
{
    return gpu::currentBackend() == gpu::backendKind::host;
}

}  // namespace

template <class imgType>
multiviewDeconvolution<imgType>::multiviewDeconvolution()
{
    estimate.resize(1);
}

template <class imgType>
multiviewDeconvolution<imgType>::~multiviewDeconvolution()
{
    planC2R.reset();
    planR2C.reset();
    backKernels.clear();
    weightShareArrays.clear();
    img.clear();
    weights.clear();
    psf.clear();
    estimate.clear();
}

template <class imgType>
void multiviewDeconvolution<imgType>::setNumberOfViews(int n)
{
    const std::size_t count = n > 0 ? static_cast<std::size_t>(n) : 0;
    for (multiviewImage<float>* c : {&weights, &psf, &img})
        c->resize(count);
}

template <class imgType>
void multiviewDeconvolution<imgType>::padView(const std::uint32_t newDims[3], int view, const std::string& kind)
{
    if (view < 0)
        return;
    const std::size_t i = static_cast<std::size_t>(view);
    if (kind == "weight")
        weights.padView(i, newDims);
    else if (kind == "psf")
        psf.padView(i, newDims);
    else if (kind == "img")
        img.padView(i, newDims);
    else
        tarvane::fail(tarvane::status::failure, "ERROR: multiviewDeconvolution<imgType>::readImage :option ", kind,
                      " not recognized");
}

template <class imgType>
std::uint64_t multiviewDeconvolution<imgType>::blockVoxels() const
{
    return static_cast<std::uint64_t>(blockDims[0]) * blockDims[1] * blockDims[2];
}

template <class imgType>
std::uint64_t multiviewDeconvolution<imgType>::spectrumFloats() const
{
    return blockVoxels() + 2ull * blockDims[1] * blockDims[2];
}

namespace {

[[noreturn]] void refuseSum(std::size_t view, double sum)
{
    throw tarvane::error(tarvane::status::refusedData,
                         "ERROR: multiviewDeconvolution<imgType>::allocate_workspace(): PSF of view " +
                             std::to_string(view) + " sums to " + std::to_string(sum) +
                             "; it cannot be normalised (the sum must be finite and nonzero)");
}

[[noreturn]] void refuseNoViews()
{
    throw tarvane::error(tarvane::status::unusableInput,
                         "ERROR: multiviewDeconvolution<imgType>::allocate_workspace(): no views loaded to start process");
}

}  // namespace

template <class imgType>
void multiviewDeconvolution<imgType>::allocate_workspace(const std::uint32_t dims[3], bool useWeights,
                                                        fftPlanningRigor fftPlanning)
{
    const std::size_t numViews = psf.size();
    if (numViews == 0)
        refuseNoViews();
    // The spectra are made once from the PSFs' host copies, which are then released; a second
    // workspace would have nothing to build from.
    if (planR2C || planC2R)
        throw tarvane::error(tarvane::status::failure,
                             "ERROR: multiviewDeconvolution<imgType>::allocate_workspace(): workspace already allocated");
    // Every PSF must be usable before anything is created: it must fit the block (the centring
    // shift wraps within the block) and its sum must be a finite nonzero float to divide by.
    for (std::size_t i = 0; i < numViews; ++i) {
        const viewDims& k = psf.dims(i);
        if (psf.host(i) == nullptr || k.ndims != 3 || psf.numElements(i) == 0)
            tarvane::fail(tarvane::status::unusableInput,
                          "ERROR: multiviewDeconvolution<imgType>::allocate_workspace(): no PSF loaded for view ", i);
        if (k.dims[0] > dims[0] || k.dims[1] > dims[1] || k.dims[2] > dims[2])
            tarvane::fail(tarvane::status::refusedData,
                          "ERROR: multiviewDeconvolution<imgType>::allocate_workspace(): PSF of view ", i, " (",
                          k.dims[0], " x ", k.dims[1], " x ", k.dims[2], ") is larger than the block (", dims[0],
                          " x ", dims[1], " x ", dims[2], ")");
        double sum = 0.0;
        const std::uint64_t nK = psf.numElements(i);
        for (std::uint64_t j = 0; j < nK; ++j)
            sum += psf.host(i)[j];
        if (!(std::isfinite(sum) && sum != 0.0 && std::abs(sum) <= FLT_MAX))
            refuseSum(i, sum);
    }

    for (int a = 0; a < 3; ++a) {
        blockDims[a] = dims[a];
        observedLower[a] = 0;
        observedUpper[a] = dims[a];
    }
    const std::uint64_t nVox = blockVoxels();
    const std::uint64_t Nr = spectrumFloats();

    planR2C = std::make_unique<fftPlan>(blockDims, fftPlanning);
    planC2R = std::make_unique<fftPlan>(blockDims, fftPlanning);

    const bool inPlace = hostArraysServeAsDevice();
    for (std::size_t i = 0; i < numViews; ++i) {
        if (!inPlace) {
            img.allocateDevice(i, nVox);
            if (useWeights)
                weights.allocateDevice(i, nVox);
        }
        const std::uint64_t nK = psf.numElements(i);
        const viewDims& k = psf.dims(i);
        const gpu::deviceArray<float> temporaryArray = deviceFloats(nK, __LINE__);
        float* temporary = temporaryArray.data();
        psf.allocateDevice(i, Nr);
        gpu::copyHostToDevice(temporary, psf.host(i), nK * sizeof(float), moduleSource, __LINE__);
        const float s = reductionOperation(temporary, nK, red_add);
        // Single-precision cancellation can still leave nothing to divide by.
        if (!(std::isfinite(s) && s != 0.0f))
            refuseSum(i, s);
        elementwiseOperationInPlace(temporary, s, nK, op_div);
        gpu::deviceMemsetZero(psf.device(i), Nr * sizeof(float), moduleSource, __LINE__);
        // Extents slowest first; the PSF fits the block (checked above).
        fftShift(temporary, psf.device(i), static_cast<int>(k.dims[2]), static_cast<int>(k.dims[1]),
                 static_cast<int>(k.dims[0]), static_cast<int>(dims[2]), static_cast<int>(dims[1]),
                 static_cast<int>(dims[0]));
        planR2C->forward(psf.device(i));
        if (backProjection.kind == backProjectorKind::wienerButterworth) {
            // Made once on the host in double precision, from the OTF just computed.
            std::vector<float> otf(Nr);
            gpu::copyDeviceToHost(otf.data(), psf.device(i), Nr * sizeof(float), moduleSource, __LINE__);
            const std::vector<float> kernel = wienerButterworthKernel(otf.data(), dims, backProjection);
            backKernels.push_back(deviceFloats(Nr, __LINE__));
            gpu::deviceMemsetZero(backKernels.back().data(), Nr * sizeof(float), moduleSource, __LINE__);
            gpu::copyHostToDevice(backKernels.back().data(), kernel.data(), kernel.size() * sizeof(float),
                                  moduleSource, __LINE__);
        }
        psf.deallocateHost(i);
    }

    estimate.clear();
    estimate.resize(1);
    viewDims blockExtents;
    blockExtents.ndims = 3;
    for (int a = 0; a < 3; ++a)
        blockExtents.dims[a] = dims[a];
    estimate.setDims(0, blockExtents);
    estimate.allocateHost(0, nVox);
    if (inPlace)
        estimate.useHostAsDevice(0);
    else
        estimate.allocateDevice(0, nVox);
}

template <class imgType>
void multiviewDeconvolution<imgType>::allocate_workspace(imgType imBackground, bool useWeights)
{
    const std::size_t numViews = img.size();
    if (numViews == 0)
        refuseNoViews();
    const std::uint64_t nVox = img.numElements(0);
    const bool inPlace = hostArraysServeAsDevice();
    weightShareArrays.clear();
    for (std::size_t i = 0; i < numViews && useWeights; ++i) {
        if (inPlace)
            weights.useHostAsDevice(i);
        else if (weights.device(i) == nullptr && weights.host(i) != nullptr)
            weights.allocateDevice(i, nVox);  // the previous block's shares released them
    }
    if (inPlace)
        for (std::size_t i = 0; i < numViews; ++i)
            img.useHostAsDevice(i);
    // Every copy below moves nVox floats between a host array and a device array of the block
    // extents; anything else would read or write past one of them.
    for (std::size_t i = 0; i < numViews; ++i) {
        const bool imgOk = img.host(i) != nullptr && img.device(i) != nullptr && img.numElements(i) == nVox;
        const bool weightsOk = !useWeights || (weights.host(i) != nullptr &&
                                               weights.device(i) != nullptr && weights.numElements(i) == nVox);
        if (nVox != blockVoxels() || !imgOk || !weightsOk)
            tarvane::fail(tarvane::status::failure, "ERROR: multiviewDeconvolution<imgType>::allocate_workspace(): view ",
                          i, " or its weights do not hold a whole block of ", blockDims[0], " x ", blockDims[1], " x ",
                          blockDims[2], " voxels");
    }

    gpu::deviceArray<float> weightSumArray;
    float* weightSum = nullptr;
    if (useWeights) {
        weightSumArray = deviceFloats(nVox, __LINE__);
        weightSum = weightSumArray.data();
        gpu::deviceMemsetZero(weightSum, nVox * sizeof(float), moduleSource, __LINE__);
    }
    for (std::size_t i = 0; i < numViews; ++i) {
        if (!inPlace) {
            gpu::copyHostToDevice(img.device(i), img.host(i), nVox * sizeof(float), moduleSource, __LINE__);
            img.deallocateHost(i);
        }
        if (imBackground > 0)
            elementwiseOperationInPlace(img.device(i), static_cast<float>(imBackground), nVox, op_sub_pos);
        if (useWeights) {
            if (!inPlace) {
                gpu::copyHostToDevice(weights.device(i), weights.host(i), nVox * sizeof(float), moduleSource,
                                      __LINE__);
                weights.deallocateHost(i);
            }
            elementwiseOperationInPlace(weightSum, weights.device(i), nVox, op_add);
        }
    }
    float* J = estimate.device(0);
    gpu::deviceMemsetZero(J, nVox * sizeof(float), moduleSource, __LINE__);
    if (useWeights) {
        for (std::size_t i = 0; i < numViews; ++i) {
            elementwiseOperationInPlace(weights.device(i), weightSum, nVox, op_div);
            elementwiseOperationInPlace(weights.device(i), 0.0f, nVox, op_isnan);
        }
        weightSumArray.reset();
        for (std::size_t i = 0; i < numViews; ++i)
            elementwiseOperationOutOfPlace(J, weights.device(i), img.device(i), nVox, op_compound_mul);
    } else {
        const float s = 1.0f / static_cast<float>(numViews);
        for (std::size_t i = 0; i < numViews; ++i)
            elementwiseOperationOutOfPlace(J, s, img.device(i), nVox, op_compound_mul);
    }
}

template <class imgType>
void multiviewDeconvolution<imgType>::deconvolution_LR_TV(int numIter, float lambdaTV, deconvolutionUpdate update,
                                                         const std::function<bool(int)>& afterIteration)
{
    const std::uint64_t nVox = img.numElements(0);
    if (img.size() == 0 || nVox == 0 || !planR2C)
        return;
    if (update == deconvolutionUpdate::standard && weights.device(0) != nullptr && weightShareArrays.empty())
        makeWeightShares();
    const gpu::deviceArray<float> tvTermArray = lambdaTV > 0 ? deviceFloats(nVox, __LINE__) : gpu::deviceArray<float>();
    float* tvTerm = tvTermArray.data();
    if (update == deconvolutionUpdate::sequential)
        iterateSequential(numIter, lambdaTV, tvTerm, afterIteration);
    else
        iterateStandard(numIter, lambdaTV, tvTerm, afterIteration);
}

// The normalised weights become running sums in place (view v holds the sum of views 0 to v, the
// last one the total the shares are taken of), then every view's shares, releasing the sums as
// they are used: the block holds at most its float weights and one byte a voxel more.
template <class imgType>
void multiviewDeconvolution<imgType>::makeWeightShares()
{
    const std::size_t numViews = weights.size();
    const std::uint64_t nVox = blockVoxels();
    for (std::size_t i = 1; i < numViews; ++i)
        elementwiseOperationInPlace(weights.device(i), weights.device(i - 1), nVox, op_add);
    gpu::deviceArray<std::uint8_t> rounded(nVox, moduleSource, __LINE__);
    gpu::deviceMemsetZero(rounded.data(), nVox, moduleSource, __LINE__);
    const float* total = weights.device(numViews - 1);
    for (std::size_t i = 0; i < numViews; ++i) {
        weightShareArrays.emplace_back(nVox, moduleSource, __LINE__);
        weightShares(weightShareKernel{weights.device(i), total, rounded.data(), weightShareArrays.back().data()}, nVox);
        if (i + 1 < numViews)
            releaseWeights(i);
    }
    releaseWeights(numViews - 1);
}

template <class imgType>
void multiviewDeconvolution<imgType>::releaseWeights(std::size_t i)
{
    if (hostArraysServeAsDevice())
        weights.deallocateHost(i);
    else
        weights.deallocateDevice(i);
}

template <class imgType>
void multiviewDeconvolution<imgType>::totalVariationOfEstimate(float* tvTerm, float* work0, float* work1,
                                                                float* work2)
{
    normalizedGradientDivergence3D(estimate.device(0), work0, work1, work2, tvTerm, estimate.dims(0), tvSigma,
                                   tvRadius);
}

// Per view: the blurred estimate from the estimate's spectrum (shared by all views), the ratio of
// the view to it, its correlation with the PSF: the correction, which joins the weighted sum while
// the next view's product overwrites it (the last one in the update of J). The total-variation
// term depends only on J, so it is taken first, while the buffers are free; without it the
// update of J also copies J into the spectrum buffer for the next iteration.
template <class imgType>
void multiviewDeconvolution<imgType>::iterateStandard(int numIter, float lambdaTV, float* tvTerm,
                                                     const std::function<bool(int)>& afterIteration)
{
    const bool useWeights = !weightShareArrays.empty();
    const std::size_t numViews = img.size();
    const std::uint64_t nVox = blockVoxels();
    const std::uint64_t Nr = spectrumFloats();
    const std::int64_t Nc = static_cast<std::int64_t>(Nr / 2);
    const float scale = 1.0f / static_cast<float>(nVox);
    const float meanScale = useWeights ? 1.0f : 1.0f / static_cast<float>(numViews);
    auto weightOf = [&](std::size_t i) -> const std::uint8_t* {
        return useWeights ? weightShareArrays[i].data() : nullptr;
    };

    const gpu::deviceArray<float> estimateSpectrumArray = deviceFloats(Nr, __LINE__);
    const gpu::deviceArray<float> auxArray = deviceFloats(Nr, __LINE__);
    const gpu::deviceArray<float> integratorArray = deviceFloats(nVox, __LINE__);
    float* estimateSpectrum = estimateSpectrumArray.data();
    float* aux = auxArray.data();
    float* integrator = integratorArray.data();
    float* J = estimate.device(0);

    bool spectrumHoldsEstimate = false;
    for (int iter = 0; iter < numIter; ++iter) {
        if (tvTerm != nullptr) {
            totalVariationOfEstimate(tvTerm, integrator, aux, estimateSpectrum);
            spectrumHoldsEstimate = false;
        }
        if (!spectrumHoldsEstimate)
            elementwiseOperationInPlace(estimateSpectrum, J, nVox, op_equal);
        planR2C->forward(estimateSpectrum);
        for (std::size_t i = 0; i < numViews; ++i) {
            if (i == 0)
                modulateAndNormalize_outOfPlace(aux, estimateSpectrum, psf.device(i), Nc, scale);
            else
                modulateAndNormalize_accumulating(aux, estimateSpectrum, psf.device(i), Nc, scale,
                                                  correctionSumTarget{integrator, weightOf(i - 1), i == 1}, nVox);
            planC2R->inverse(aux);
            correctionRatio(aux, img.device(i), nVox);
            markUnobserved(aux);
            convolveWithPSF(static_cast<int>(i), aux, true);
        }
        spectrumHoldsEstimate = tvTerm == nullptr && iter + 1 < numIter;
        const estimateMultiplication multiply{J, tvTerm, lambdaTV, spectrumHoldsEstimate ? estimateSpectrum : nullptr,
                                              !backKernels.empty()};
        updateEstimate(multiply, correctionSumTarget{integrator, weightOf(numViews - 1), numViews == 1}, aux, meanScale,
                       nVox);
        if (afterIteration && !afterIteration(iter + 1))
            break;
    }
}

// One sweep updates J view by view: J <- J * (1 - w_i + w_i * c_i), c_i the view's correction
// from the current J (4 transforms) and w_i its weight divided by the largest weight of all views
// at the voxel, so the best view there takes its full step and the others a share. Total
// variation is taken from J at the start of the sweep and applied once, with the last view.
// The factors are floored (estimateMultiplication): a view that sees nothing at a voxel drives J
// there towards 0 in one full step, the next view's ratio over that nearly empty blur explodes,
// and on low-count data the transforms' rounding of those ratios turned J negative.
template <class imgType>
void multiviewDeconvolution<imgType>::iterateSequential(int numIter, float lambdaTV, float* tvTerm,
                                                       const std::function<bool(int)>& afterIteration)
{
    const bool useWeights = weights.device(0) != nullptr;
    const std::size_t numViews = img.size();
    const std::uint64_t nVox = blockVoxels();
    const gpu::deviceArray<float> spectrumArray = deviceFloats(spectrumFloats(), __LINE__);
    const gpu::deviceArray<float> work0Array =
        tvTerm != nullptr || useWeights ? deviceFloats(nVox, __LINE__) : gpu::deviceArray<float>();
    const gpu::deviceArray<float> work1Array = tvTerm != nullptr ? deviceFloats(nVox, __LINE__) : gpu::deviceArray<float>();
    float* spectrum = spectrumArray.data();
    float* work0 = work0Array.data();
    float* work1 = work1Array.data();
    float* J = estimate.device(0);

    if (useWeights) {
        float* largest = work0;
        elementwiseOperationInPlace(largest, weights.device(0), nVox, op_equal);
        for (std::size_t i = 1; i < numViews; ++i)
            keepLargest(largest, weights.device(i), nVox);
        // Where every weight is 0, 0 / 0 gives NaN, and the view's share becomes 0.
        for (std::size_t i = 0; i < numViews; ++i) {
            elementwiseOperationInPlace(weights.device(i), largest, nVox, op_div);
            elementwiseOperationInPlace(weights.device(i), 0.0f, nVox, op_isnan);
        }
    }

    bool spectrumHoldsEstimate = false;
    for (int sweep = 0; sweep < numIter; ++sweep) {
        if (tvTerm != nullptr) {
            totalVariationOfEstimate(tvTerm, work0, work1, spectrum);
            spectrumHoldsEstimate = false;
        }
        for (std::size_t i = 0; i < numViews; ++i) {
            const bool lastView = i + 1 == numViews;
            if (!spectrumHoldsEstimate)
                elementwiseOperationInPlace(spectrum, J, nVox, op_equal);
            convolveWithPSF(static_cast<int>(i), spectrum, false);
            correctionRatio(spectrum, img.device(i), nVox);
            markUnobserved(spectrum);
            convolveWithPSF(static_cast<int>(i), spectrum, true);
            spectrumHoldsEstimate = !lastView || (tvTerm == nullptr && sweep + 1 < numIter);
            const estimateMultiplication multiply{J, lastView ? tvTerm : nullptr, lambdaTV,
                                                  spectrumHoldsEstimate ? spectrum : nullptr, true};
            updateEstimate(sequentialUpdateKernel{multiply, spectrum, useWeights ? weights.device(i) : nullptr}, nVox);
        }
        if (afterIteration && !afterIteration(sweep + 1))
            break;
    }
}

template <class imgType>
void multiviewDeconvolution<imgType>::setObservedBox(const std::uint32_t lower[3], const std::uint32_t upper[3])
{
    for (int a = 0; a < 3; ++a) {
        observedLower[a] = std::min(lower[a], blockDims[a]);
        observedUpper[a] = std::min(std::max(upper[a], observedLower[a]), blockDims[a]);
    }
}

template <class imgType>
void multiviewDeconvolution<imgType>::markUnobserved(float* ratio) const
{
    bool wholeBlock = true;
    for (int a = 0; a < 3; ++a)
        wholeBlock = wholeBlock && observedLower[a] == 0 && observedUpper[a] == blockDims[a];
    if (wholeBlock)
        return;
    unobservedRatioKernel kernel{ratio, {}, {}, {}};
    for (int a = 0; a < 3; ++a) {
        kernel.dims[a] = blockDims[a];
        kernel.lower[a] = observedLower[a];
        kernel.upper[a] = observedUpper[a];
    }
    markUnobservedRatio(kernel);
}

template <class imgType>
void multiviewDeconvolution<imgType>::convolveWithPSF(int view, float* buffer, bool correlate)
{
    const std::uint64_t Nr = spectrumFloats();
    const std::int64_t Nc = static_cast<std::int64_t>(Nr / 2);
    const float scale = 1.0f / static_cast<float>(blockVoxels());
    planR2C->forward(buffer);
    if (correlate && !backKernels.empty())
        modulateAndNormalize(buffer, backKernels[static_cast<std::size_t>(view)].data(), Nc, scale);
    else if (correlate)
        modulateAndNormalize_conj(buffer, psf.device(view), Nc, scale);
    else
        modulateAndNormalize(buffer, psf.device(view), Nc, scale);
    planC2R->inverse(buffer);
}

template class multiviewDeconvolution<float>;
