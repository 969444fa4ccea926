// A PSF measured from the beads of one view, in that view's own sampling (for psfFrame="view").
//
// Beads are the local maxima of the lightly smoothed view (each the largest value within two voxels
// along every axis) above a threshold. A bead is used when its box lies inside the view with room
// for interpolation, none of its core voxels is saturated and no other bead lies within the
// isolation distance. Each used bead's centre is refined to sub-voxel precision, its local
// background (the median of its box's faces) subtracted, and it is resampled on the PSF's grid
// centred on that centre (Lanczos' windowed sinc); the beads are summed (so brighter, less noisy beads weigh
// more), the sum's remaining background (the mean of its faces) subtracted, negatives set to 0,
// and the result normalised to sum 1: an odd-sized box whose centre voxel is the beads' centre.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvane {


struct beadPsfSettings {
    // Extents x, y, z of the PSF box, odd; none: 2 ceil(2 FWHM) + 1 along each axis from the
    // median FWHM of the brightest beads, so the box holds the PSF's tails.
    std::optional<std::array<std::int64_t, 3>> size;
    // Smoothed value a local maximum must exceed to count as a bead; none: the background plus
    // the larger of 10 noise deviations and 2 % of the brightest bead's height.
    std::optional<float> threshold;
    // Beads closer than this along every axis (voxels) are not isolated; none: the box extents,
    // so that no other bead's centre lies in a bead's box or its box's reach.
    std::optional<std::array<std::int64_t, 3>> minDistance;
    // Values at or above this are saturated; none: nothing is saturated by level (the caller
    // gives the largest value of the file's integer type). A core holding the view's largest
    // value twice is saturated (a clipped, flat top) in any case.
    std::optional<float> saturation;
};

enum class beadStatus { used, notIsolated, saturated, atBorder };
// "used", "not isolated", "saturated", "at the border".
const char* beadStatusText(beadStatus status);

struct bead {
    std::array<std::int64_t, 3> peak{};  // voxel of the local maximum
    std::array<double, 3> centre{};      // sub-voxel centre (used beads), else the peak
    float height = 0.0f;                 // smoothed value at the peak above the background
    beadStatus status = beadStatus::used;
};

struct beadPsf {
    std::array<std::int64_t, 3> extents{};  // odd, x, y, z
    std::vector<float> values;              // x fastest, sum 1, centre voxel extents / 2
    std::array<double, 3> fwhm{};           // voxels along x, y, z; 0 when the half maximum is not reached
    std::vector<bead> beads;                // every bead found, brightest first
    float background = 0.0f;               // the view's median
    float noise = 0.0f;                    // deviation of the smoothed view's background
    float threshold = 0.0f;                // the threshold applied
    bool sizeFromBeads = false;             // the box extents were measured, not given
    // A few of the used beads (brightest first), each alone on the PSF's grid, background
    // subtracted, negatives set to 0, sum 1: for showing beside the PSF.
    std::vector<std::vector<float>> singleBeads;
};

// Measures the PSF of the view (extents x, y, z; x fastest). Throws tarvane::error with status
// tarvane::status::unusableContent when no bead can be used (the line says how many were found and why they were
// rejected), and with status 255 when a given size is not odd or larger than the view.
beadPsf extractBeadPsf(const float* view, const std::array<std::int64_t, 3>& extents, const beadPsfSettings& settings);

// Full width at half maximum, in voxels, of a centred PSF along axis (0 x, 1 y, 2 z) through its
// centre voxel, each half-maximum crossing read off the Gaussian through the three samples nearest
// it; 0 when the profile does not fall to half its centre value inside the box.
double fwhmAlongAxis(const float* psf, const std::array<std::int64_t, 3>& extents, int axis);

}  // namespace tarvane
