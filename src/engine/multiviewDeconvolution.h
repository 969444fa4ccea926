// The deconvolution engine of one device: FFT plans, PSF spectra and the multi-view
// Lucy-Richardson iteration with optional total-variation damping, for one block at a time.
//
// Use (one engine per worker thread, on that thread's current device):
//   1. construct; setNumberOfViews(n); put PSF i into view i of psf (setImage); choose
//      backProjection (matched by default);
//   2. allocate_workspace(block extents, useWeights) once: plans, device arrays, PSF spectra;
//   3. per block: fill the host arrays of img (and weights), padView short blocks to the block
//      extents, allocate_workspace(imBackground, useWeights), deconvolution_LR_TV(numIter,
//      lambdaTV), then estimate.copyDeviceToHost(0) and read estimate.host(0).
//
// Spectrum buffers hold Nr = nVox + 2 * d1 * d2 floats: a packed real volume of nVox floats at
// the start, or its half spectrum (d2 * d1 * (d0 / 2 + 1) complex values, x frequency fastest).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/deviceArray.h"
#include "backend/fftPlan.h"
#include "engine/deconvolutionUpdate.h"
#include "views/multiviewImage.h"

template <class imgType>
class multiviewDeconvolution {
public:
    multiviewImage<float> weights;  // contrast weights of the current block, one per view
    multiviewImage<float> psf;      // PSFs; after allocate_workspace their spectra on the device
    multiviewImage<float> img;      // the current block of every view
    multiviewImage<imgType> estimate;  // one view: the fused estimate of the block
    std::unique_ptr<fftPlan> planR2C;  // forward transform of the block extents; null = none
    std::unique_ptr<fftPlan> planC2R;  // inverse transform of the block extents; null = none
    backProjectorSettings backProjection;  // read by the one-time allocate_workspace

    multiviewDeconvolution();
    ~multiviewDeconvolution();
    multiviewDeconvolution(const multiviewDeconvolution&) = delete;
    multiviewDeconvolution& operator=(const multiviewDeconvolution&) = delete;

    // Resizes weights, psf and img to n views (new slots empty).
    void setNumberOfViews(int n);

    // Pads the host array of one view of "weight", "psf" or "img" with zeros up to newDims.
    // Any other kind throws tarvane::error (status::failure) and changes nothing.
    void padView(const std::uint32_t newDims[3], int view, const std::string& kind);

    // One-time workspace for blocks of extents dims, its FFTs planned with the given rigor. Throws
    // tarvane::error: status::unusableInput without PSFs, status::refusedData for a PSF whose sum
    // is 0 or not finite or that does not fit the block, status::failure for a second call, and
    // status::notEnoughMemory when the device cannot hold it (the caller retries shorter blocks).
    void allocate_workspace(const std::uint32_t dims[3], bool useWeights,
                           fftPlanningRigor fftPlanning = fftPlanningRigor::measure);

    // Per-block preparation: views and weights to the device (on the host backend their host
    // arrays serve as device arrays, changed in place), background subtraction, weights normalised
    // across views, initial estimate. Throws tarvane::error: status::unusableInput without views,
    // status::failure when a view or weight array is not a whole block, status::notEnoughMemory.
    void allocate_workspace(imgType imBackground, bool useWeights);

    // The voxels of the current block that hold data: [lower, upper) along each axis. Outside it
    // (guard planes before the first and after the last plane of a cut axis, the padding of a short
    // block) the views count as unobserved: their ratio is 1, and as their weights and the views
    // are 0 there, the estimate stays 0. The whole block after allocate_workspace(dims, ...).
    void setObservedBox(const std::uint32_t lower[3], const std::uint32_t upper[3]);

    // numIter iterations on the current block; lambdaTV <= 0 switches total variation off. An
    // iteration of the sequential update is one sweep over the views; it turns the block's weights
    // into weights relative to the largest weight at each voxel, in place. afterIteration, when
    // given, is called with the number of iterations done after each one; false stops there.
    void deconvolution_LR_TV(int numIter, float lambdaTV, deconvolutionUpdate update = deconvolutionUpdate::standard,
                             const std::function<bool(int)>& afterIteration = {});

    // Circular convolution with the PSF of the given view (correlate false) or its back projection
    // (true: correlation with the PSF, or the unmatched back projector) of the packed real volume
    // at the start of a spectrum buffer, in place.
    void convolveWithPSF(int view, float* buffer, bool correlate);

private:
    std::uint32_t blockDims[3] = {0, 0, 0};
    std::uint32_t observedLower[3] = {0, 0, 0};
    std::uint32_t observedUpper[3] = {0, 0, 0};
    // Per view the half spectrum of the unmatched back projector; empty with the matched one.
    std::vector<gpu::deviceArray<float>> backKernels;
    // Per view its share of every voxel of the block in 255ths (weightShareKernel), made from the
    // normalised weights by the standard update, whose weight arrays it then releases; empty
    // without weights.
    std::vector<gpu::deviceArray<std::uint8_t>> weightShareArrays;
    void makeWeightShares();
    // Releases the float weights of view i (on the host backend the host array that serves as them).
    void releaseWeights(std::size_t i);
    std::uint64_t blockVoxels() const;
    std::uint64_t spectrumFloats() const;

    // The iterations of the two updates (deconvolution_LR_TV); tvTerm null: no total variation.
    void iterateStandard(int numIter, float lambdaTV, float* tvTerm, const std::function<bool(int)>& afterIteration);
    void iterateSequential(int numIter, float lambdaTV, float* tvTerm, const std::function<bool(int)>& afterIteration);
    // Ratios of the voxels outside the observed box set to 1; nothing when the box is the block.
    void markUnobserved(float* ratio) const;
    // tvTerm = the total-variation term of the estimate, three volumes of nVox floats as work space.
    void totalVariationOfEstimate(float* tvTerm, float* work0, float* work1, float* work2);
};

extern template class multiviewDeconvolution<float>;
