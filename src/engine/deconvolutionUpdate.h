// How the deconvolution engine updates the estimate in each iteration, and what it projects the
// views' ratios back with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

enum class deconvolutionUpdate {
    // All views' corrections from the same estimate, combined in one multiplicative update.
    standard,
    // The views in turn (ordered subsets): each view's correction updates the estimate before the
    // next view's is computed, weighted by the view's weight relative to the largest at the voxel.
    sequential
};

enum class backProjectorKind {
    // The ratio is correlated with the view's own PSF (classic Lucy-Richardson).
    matched,
    // An unmatched back projector: a Wiener filter of the view's OTF, band-limited by a
    // Butterworth low-pass at the OTF's support (wienerButterworthKernel).
    wienerButterworth
};

// The back projector and its parameters. The defaults were chosen by measurement on phantoms
// (bench/deconvolution/convergence.py); the cut-off frequencies come from each view's PSF.
struct backProjectorSettings {
    backProjectorKind kind = backProjectorKind::matched;
    double wienerAlpha = 0.001;       // Wiener regularisation, relative to |OTF(0)|^2 = 1
    double butterworthBeta = 0.001;   // the low-pass amplitude at the cut-off
    int butterworthOrder = 8;         // the low-pass order: higher is a sharper transition
};

// Iterations when the run names none: each path's count measured on phantoms to give at least the
// quality of 40 standard iterations without amplifying noise (bench/deconvolution/convergence.py).
std::int32_t defaultIterations(deconvolutionUpdate update, backProjectorKind backProjector);

// numIter="auto": the iterations stop once the estimate's relative change over the whole frame,
// ||J_k - J_(k-1)|| / ||J_k||, falls below autoStopThreshold, and at the latest after twice the
// path's default count.
constexpr double autoStopThreshold = 0.005;
std::int32_t autoIterationCap(deconvolutionUpdate update, backProjectorKind backProjector);

// The iterations a run takes: the count given; with automatic, the cap of numIter="auto"; without
// either, the path's default.
std::int32_t iterationsToRun(std::optional<std::int32_t> given, bool automatic, deconvolutionUpdate update,
                             backProjectorKind backProjector);

// Block volumes the engine holds per view: the view, its weights, its PSF spectrum and, with the
// unmatched back projector, that projector's spectrum; a block's memory is this times the views
// plus nine volumes of work space.
int engineVolumesPerView(backProjectorKind backProjector);

// The settings' names in the parameter file and Python ("standard", "sequential"; "matched",
// "wiener-butterworth"); none for any other text.
std::optional<deconvolutionUpdate> deconvolutionUpdateNamed(const std::string& name);
std::optional<backProjectorKind> backProjectorNamed(const std::string& name);
