// Whether the views agree with each other once placed in the output frame by their matrices: a
// coarse copy of every view (about 64 voxels along the frame's longest axis) is warped into a
// coarse copy of the frame with the run's own warp, and every pair of views is compared by the
// normalised cross-correlation of their detail where both lie. A wrong matrix, two exchanged files
// or a view in the wrong place of the list makes one view (or all) disagree; right registrations
// make them agree. The views' footprints stand in for the contrast weights, which would cost a
// pass over the whole views on a device: at the coarse scale every view is sharp enough to compare.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

struct fusionRun;

// Frame voxels per coarse voxel along every axis: the frame's longest extent over 64, at least 1.
std::int64_t coarseFrameStep(const std::int64_t frame[3]);

// Planes z0 <= z < z1 of a view into out, x fastest.
using viewPlaneSource = std::function<void(std::int64_t z0, std::int64_t z1, float* out)>;

// A view reduced by whole steps per axis: mean of step[0] x step[1] voxels in x and y, of the
// middle plane of every step[2] planes (so that only those planes are read); the partial steps at
// the far ends are left out.
struct coarseView {
    std::int64_t dims[3] = {0, 0, 0};
    std::int64_t step[3] = {1, 1, 1};
    std::vector<float> values;
};

// The steps of view j's coarse copy: about the frame's step in frame voxels along each of its
// axes, from the length of its voxels in the frame (A: the view's matrix in the frame, as the
// warp takes it).
std::array<std::int64_t, 3> coarseViewSteps(const float A[16], std::int64_t frameStep);

// Reads the view (extents dims) through planes, planesPerRead planes at most at a time.
coarseView readCoarseView(const std::int64_t dims[3], const std::array<std::int64_t, 3>& step,
                          std::int64_t planesPerRead, const viewPlaneSource& planes);

// The correlation of two views' detail where both lie, as placed (value) and with the first moved
// by the whole coarse voxels that correlate best within a few (bestValue at bestShift); NaN for
// pairs that overlap in too few coarse voxels to tell.
struct pairCorrelation {
    double value = std::numeric_limits<double>::quiet_NaN();
    double bestValue = std::numeric_limits<double>::quiet_NaN();
    std::array<int, 3> bestShift{0, 0, 0};
    std::int64_t overlap = 0;  // coarse voxels
};

struct viewAgreement {
    int numViews = 0;
    std::int64_t frameStep = 1;
    std::vector<pairCorrelation> pairs;  // [i * numViews + j]: view i moved against view j

    const pairCorrelation& at(int i, int j) const { return pairs[std::size_t(i) * std::size_t(numViews) + std::size_t(j)]; }
    // Whether views i and j agree as placed: well correlated, not far below the best pair, and not
    // far below what moving view i would reach.
    bool agrees(int i, int j) const;
    // The highest correlation of any pair as placed.
    double bestValue() const;
};

// The coarse views warped by their matrices A (in the frame, as the warp takes them) into the
// frame of extents frame, coarsened by frameStep, and compared pair by pair.
viewAgreement measureViewAgreement(const std::vector<coarseView>& views, const std::vector<std::array<float, 16>>& A,
                                   const std::int64_t frame[3], std::int64_t frameStep);

// The warnings (without "WARNING: ") for views that disagree with the others, one per view.
std::vector<std::string> agreementWarnings(const viewAgreement& agreement);

// Planes z0 <= z < z1 of view j into out, x fastest.
using viewPlanesOf = std::function<void(int j, std::int64_t z0, std::int64_t z1, float* out)>;

// The agreement of the views of a planned run (r.plan made, every view's A in the frame): from the
// views r holds (tarvane, Python), else read coarsely plane range by plane range, never holding a
// whole view, from their files (tarvane_slabs, --check), else through planes (views a caller
// holds, such as Dask arrays). No views (numViews 0) when there is nowhere to read them.
viewAgreement measureRunAgreement(const fusionRun& r, const viewPlanesOf& planes = {});
