// Pipeline steps both drivers run the same way, with their progress and refusal lines. Each returns
// 0, or a positive status after one "ERROR: " line, so a driver stops before computing on missing or
// partial data.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/fusionRun.h"
#include "pipeline/weightsScheduler.h"

// "Reading parameters from XML file", then the parameter file into r.parameters; 255 when the file
// cannot be used (after the reader's own lines).
int readParameters(fusionRun& r, const std::string& parameterFile);
// Status of a refusal of what the parameter file asks for (as for a file that cannot be used).
constexpr int statusParameterRefused = 255;
// Status of input data the fusion cannot use (as for a PSF the engine cannot normalise).
constexpr int statusDataRefused = 3;

// "ERROR: output file <name> is also an input of this run (<which>)" and statusParameterRefused when
// an output would replace the parameter file, a view or a PSF (resolved paths compared: links and
// relative names that reach the same file count), before anything is read or computed.
int refuseOutputsThatAreInputs(const fusionRun& r, const std::string& parameterFile,
                               const std::vector<std::string>& outputs);

// The usable devices among the first maxGPUs ordinals, listed; "ERROR: no usable GPU ..." and 1
// when there is none.
int findDevices(fusionRun& r, int maxGPUs);

// Extents x, y, z of view i's file from its header alone.
int readViewExtents(const fusionRun& r, int i, std::int64_t dims3[3]);
// "Reading view i from <file>" / "Reading PSF for view i from <file>", then the file is appended to
// full_img / full_psf.
int readView(fusionRun& r, int i);
// Then the PSF is checked as checkPSFSum checks it.
int readPSF(fusionRun& r, int i);
// A PSF must sum to a positive finite number: it is normalised by that sum and a negative one
// would make every value of the fusion negative. Otherwise "ERROR: PSF of view i<origin> sums to
// <sum>; ..." (origin, e.g. " in file <file>", says where it came from) and statusDataRefused.
int checkPSFSum(const fusionRun& r, int i, const std::string& origin);

// The contrast weights of the views of r into r.full_weights, with the settings of r.
weightsScheduler contrastWeights(fusionRun& r);

// Output frame of the reference view's extents: z scaled by anisotropyZ and rounded up in single
// precision. 3 when the scale gives no usable depth.
int outputFrameExtents(const std::int64_t referenceDims[3], float anisotropyZ, std::int64_t outDims[3]);
// statusDataRefused when the contrast weights cannot smooth along z at this scale (their kernel
// along z grows as the z scale shrinks). For the drivers to call before any weights are computed.
int checkZScaleForWeights(float anisotropyZ);
// Chooses the partition dimension and rounds the other extents up to FFT-friendly sizes.
void roundOutputFrame(fusionRun& r, std::int64_t outDims[3]);

// Smallest share of the output frame a view's warp must cover.
constexpr double minimumViewFootprint = 0.01;

// Before any weights or warps: every view (extents viewExtents[j]) must cover at least
// minimumViewFootprint of the output frame outDims through its matrix (statusParameterRefused,
// naming the view and the share), and when contrast weights take part (weighted, more than one
// view) every plane must hold a whole tile of the contrast measure (statusDataRefused).
int checkViewsAgainstFrame(const fusionRun& r, const std::vector<std::array<std::int64_t, 3>>& viewExtents,
                           const std::int64_t outDims[3], bool weighted = true);

// View j (cubic) and weight array j (trilinear) into the output frame, each announced and timed.
int warpView(fusionRun& r, int j, const std::int64_t outDims[3]);
int warpWeights(fusionRun& r, int j, const std::int64_t outDims[3]);

// "Saving transformed images and weights for all views in file <parameterFile>*".
void announceDebugVolumes(const std::string& parameterFile);

// Sizes the blocks of every device for the views (all in the output frame), then "Calculating
// multiview deconvolution..." and the deconvolution of all blocks into r.result, timed.
int deconvolveBlocks(fusionRun& r);

// "Writing result to <shownName>", then volume written to path as a 16-bit vxs file (scale 16384)
// or as raw floats with its header; "ERROR: writing result" and the writer's status when that
// fails, "Took" otherwise.
int writeResult(const std::string& shownName, const std::string& path, const fusedVolume& volume, bool asUINT16);

// "Writing result to <file>", then the output frame of volume (frame extents, its corner at the
// origin) to the file of r's output element, with the voxel size of the output frame: view 0's,
// z divided by the z scale (files without a voxel size count as 1 x 1 x 1); "Took". A failure
// throws tarvane::error.
void writeOutputFile(const fusionRun& r, const fusedVolume& volume, const std::int64_t frame[3]);
