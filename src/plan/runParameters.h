// The settings of a run as the parameter file gives them: plain values over defaults, filled by
// readParameterFile.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/fftPlan.h"
#include "engine/deconvolutionUpdate.h"
#include "views/volumeFile.h"
#include "warp/worldFrame.h"

// Which box of the world the output frame is when the views give affine matrices.
enum class outputFrameKind {
    view0,         // the box of view 0
    unionOfViews,  // grown by whole voxels until it holds every view
    box,           // a bounding box of a dataset (outputBox)
};

// The result file the parameter file asks for with its output element.
struct outputSetting {
    std::string file;  // .tif, .tiff or .vxs, resolved as resolveOutputPath says
    tarvane::elementType type = tarvane::elementType::float32;  // float32 or uint16
};

// The overlap or guard setting "auto".
constexpr std::int32_t automaticPlanes = -1;

struct runParameters {
    std::vector<std::string> imgFilename;  // per view, resolved as resolveInputPath says
    std::vector<std::string> psfFilename;  // per view
    // Per view of a dataset whose illuminations are fused: the files of all its illuminations, first
    // imgFilename (psfFilename), read as their mean; empty when a view is one file.
    std::vector<std::vector<std::string>> illuminationFiles, illuminationPsfs;
    std::vector<std::vector<float>> A;     // per view: 16 numbers of the affine matrix, file order
                                           // (for views given by affine: set when the frame is placed)
    std::vector<worldMatrix> affine;       // per view when the views give affine (all or none), else empty
    std::vector<bool> psfInViewFrame;      // per view: its PSF is sampled like the view (psfFrame="view")
    outputFrameKind frame = outputFrameKind::view0;
    std::optional<worldFrame> outputBox;   // the dataset's bounding box the output element names
    std::optional<std::array<double, 3>> datasetVoxelSize;  // view 0's voxel size as its dataset gives it
    // With a dataset: the (time point, channel) whose views are read (set before reading to choose
    // one; none: the selection's first), and every pair the selection holds.
    std::optional<std::pair<int, int>> datasetPair;
    std::vector<std::pair<int, int>> datasetSeries;
    // The 5D vxs file (t, c, z, y, x) a series writes, when its output names one; then output->file
    // is this pair's part of it (seriesPartName).
    std::string seriesVolume;
    std::int32_t verbose = 0;              // above 0: the drivers write debug volumes
    std::int32_t numIter = 40;             // Lucy-Richardson iterations per block; with numIterAuto the cap
    bool numIterAuto = false;              // numIter="auto": stop when the estimate has settled
    std::int32_t numViews = 0;
    float anisotropyZ = 1.0f;              // z scale of the reference frame, derived from A or affine
    std::int32_t blockZsize = -1;          // slab length along z of the slab driver
    // Where an axis is cut into blocks: planes of data each block reaches beyond the planes it
    // contributes, and unobserved planes before and after its data; automaticPlanes: from the PSFs
    // the update and the back projector (automaticOverlap, automaticGuard).
    std::int32_t overlap = automaticPlanes;
    std::int32_t guard = automaticPlanes;
    std::int32_t blockPlanes = 0;          // above 0: the most planes a block spans along the partition
                                           // dimension, guard and overlap included
    bool saveAsUINT16 = true;
    float weightThreshold = 0.0f;          // floor of the contrast weights
    float imBackground = 100.0f;
    float lambdaTV = 0.0001f;
    deconvolutionUpdate update = deconvolutionUpdate::standard;
    backProjectorSettings backProjection;
    std::string prefix;                    // placed into the result file name
    std::optional<outputSetting> output;   // none: the result goes where resultBaseName says
    float outputVoxelSize = 0.0f;          // the output element's voxelSize (micrometres); 0: none
    // Native output voxels per output voxel along each axis (1 but with outputVoxelSize): set when
    // the plan settles the frame (settleCoarsening), after which A (both conventions) maps into
    // the coarser frame.
    double coarsening = 1.0;
    fftPlanningRigor fftPlanning = fftPlanningRigor::measure;  // how hard FFTW plans

    // Whether the views give world matrices (affine) rather than A.
    bool worldMatrices() const { return !affine.empty(); }
    // Whether views may reach beyond the output frame, cropped to it: a box of the world, or a
    // coarser frame, may be smaller than a view.
    bool viewsCropped() const { return worldMatrices() || coarsening != 1.0; }
};

// The files view i (its PSF) is read from: imgFilename[i] (psfFilename[i]), or all of its
// illuminations' files, whose mean it is.
std::vector<std::string> viewFilesOf(const runParameters& p, int i);
std::vector<std::string> psfFilesOf(const runParameters& p, int i);

// The bound lambdaTV must stay below: the total-variation update divides by 1 - lambdaTV * div,
// where div sums, over the three axes, differences of two components of unit vectors (|div| <= 6).
constexpr double lambdaTVbound = 1.0 / 6.0;


// Reads the parameter file into p (absent settings keep their values, except numIter: without it
// the run takes its update's and back projector's defaultIterations) and derives anisotropyZ.
// Every number must be the whole text of its attribute (integer settings an integral value) and
// lie in its setting's range, every matrix entry must be finite. A file that cannot be used throws
// tarvane::error (status::refusedParameters, or a dataset's own) with the line saying why; p may
// then be partly filled. Names the reader does not know, and a view 0 matrix that is not a pure z
// scale, draw a warning.
void readParameterFile(const std::string& paramFilePath, runParameters& p);

// A path of the parameter file as the run reads it: an absolute path as it is; a relative one
// relative to the working directory when it exists there, else relative to the parameter file's
// folder when it exists there; otherwise unchanged (so that the refusal names it as written).
std::string resolveInputPath(const std::string& path, const std::string& paramFilePath);
// An output path of the parameter file as the run writes it, looked up like an input path: an
// absolute path as it is; a relative one relative to the working directory when a file of that name
// exists there (it is replaced), else relative to the parameter file's folder.
std::string resolveOutputPath(const std::string& path, const std::string& paramFilePath);

// The linear part of view i's map into the output frame, x, y, z order (output voxels per view
// voxel): from affine (over the coarsening), or from A with its x and y rows and columns exchanged
// back.
void linearPartInFrame(const runParameters& p, int i, double L[3][3]);

// Index of the first matrix that is the identity apart from entry 10 (within 0.001); -1 when none.
int zScaleMatrixIndex(const std::vector<std::vector<float>>& A);
// Entry 10 of that matrix; 1 when there is none.
float anisotropyZfromAffine(const std::vector<std::vector<float>>& A);
// The z scale a world matrix of view 0 gives: the world length of its z step over that of its x step.
float anisotropyZfromWorld(const worldMatrix& W0);
// The z scale of the output frame the views' matrices give: from view 0's affine, or from A.
float anisotropyZfromMatrices(const runParameters& p);
