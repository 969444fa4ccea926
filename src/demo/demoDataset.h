// Synthetic multi-view dataset: beads and hollow shells on an isotropic grid, seen by views
// rotated about the y axis in quarter turns, each blurred by an axially elongated PSF in its
// own frame and sampled with a z spacing of twice the xy spacing.
//
// Frames. The reference frame is view 0 with z scaled by 2: extents (viewX, viewY, viewX),
// isotropic. View i, voxel s (0-based), lies at reference position p with
//   p + 1 = R_i ((s_x + 1, s_y + 1, 2 (s_z + 1)) - c) + c,   c = ((viewX + 1) / 2, ., (viewX + 1) / 2),
// R_i the rotation by i quarter turns about y. A[i] is that map in the stored matrix
// convention of the warp (first two axes exchanged), so warping view i with A[i] brings it
// onto the reference frame, where it shows the ground truth blurred by psfs[i].
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct demoDatasetSettings {
    std::int64_t viewX = 128;        // x extent of every view, also the reference z extent; even
    std::int64_t viewY = 128;        // y extent
    int numViews = 4;                // view i is turned by i quarter turns about y
    std::uint32_t seed = 20240611;   // specimen and noise
    float background = 100.0f;       // added to every view voxel before the noise
    bool poissonNoise = true;        // false: the exact expected counts, not rounded
    float sigmaLateral = 1.0f;       // PSF standard deviation along the view's x and y (reference voxels)
    float sigmaAxial = 3.0f;         // along the view's z (reference voxels)
};

struct demoDataset {
    std::int64_t refDims[3] = {0, 0, 0};   // ground truth and warped views
    std::int64_t viewDims[3] = {0, 0, 0};  // every acquired view
    std::int64_t psfDims[3] = {0, 0, 0};   // every PSF, reference frame, odd extents
    std::vector<float> groundTruth;        // specimen in the reference frame
    std::vector<std::vector<float>> views; // acquired counts (background included), x fastest
    std::vector<std::vector<float>> psfs;  // per view, in the reference frame, unit sum, centred
    // The one PSF as each view records it from a bead, in its own sampling and orientation (z planes
    // twice the reference spacing apart): the blur of psfs sampled at the view's voxels, unit sum,
    // centred, odd extents. Warped by the linear part of A[i] it becomes psfs[i].
    std::vector<float> viewPsf;
    std::int64_t viewPsfDims[3] = {0, 0, 0};
    std::vector<std::array<float, 16>> A;  // per view, into the reference frame
};

// Fills out. Settings it cannot honour throw tarvane::error (status::failure).
void makeDemoDataset(const demoDatasetSettings& settings, demoDataset& out);

// Parameter file text naming the given files (one per view) and the dataset's matrices; with
// psfsInViewFrame the PSFs are declared sampled like their views (psfFrame="view").
std::string demoParameterFile(const demoDataset& data, const std::vector<std::string>& viewFiles,
                              const std::vector<std::string>& psfFiles, float background,
                              bool psfsInViewFrame = false);

// The same views as a BigStitcher project of timepoints x channels x 4 angles: a dataset.xml text
// whose loader reads spim_TL{t}_Ch{c}_Angle{a}.tif from its folder (channels named 488, 561, ...,
// angles 0, 90, 180, 270), every view registered by a rotation and translation after the
// calibration diag(1, 1, 2), PSF entries naming psf_Angle{a}.tif (each view's PSF in its own
// sampling) and a bounding box "specimen" holding the reference frame.
std::string demoBigStitcherProject(const demoDataset& data, int timepoints, int channels);
// The channel name of channel c in that project.
std::string demoChannelName(int c);
// The parameter file fusing every time point and channel of that project into fused_t{t}_c{c}.tif.
std::string demoBigStitcherFusion(float background);

// A view of isolated point beads in agarose, for measuring a PSF: beads on a jittered grid (sub-voxel
// positions, brightness within +-40 %) seen through the demo's PSF in a view's sampling (Gaussian of
// deviations sigmaLateral, sigmaLateral and sigmaAxial / 2 view voxels), on the background with
// Poisson noise; viewX x viewY x viewX / 2 voxels of 1 x 1 x 2.
struct demoBeadView {
    std::int64_t dims[3] = {0, 0, 0};
    std::vector<float> counts;           // x fastest
    std::int64_t psfDims[3] = {0, 0, 0};
    std::vector<float> psf;              // the Gaussian sampled centred on odd extents, sum 1
    int beads = 0;
};
demoBeadView makeDemoBeadView(const demoDatasetSettings& settings);
