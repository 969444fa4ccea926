// Pipeline steps both drivers run the same way, with their progress and refusal lines. Each returns
// 0, or a positive status after one "ERROR: " line, so a driver stops before computing on missing or
// partial data.
#pragma once

#include <cstdint>
#include <string>

#include "pipeline/fusionRun.h"
#include "pipeline/weightsScheduler.h"

// "Reading parameters from XML file", then the parameter file into r.parameters; 255 when the file
// cannot be used (after the reader's own lines).
int readParameters(fusionRun& r, const std::string& parameterFile);
// The usable devices among the first maxGPUs ordinals, listed; "ERROR: no usable GPU ..." and 1
// when there is none.
int findDevices(fusionRun& r, int maxGPUs);

// Extents x, y, z of view i's file from its header alone.
int readViewExtents(const fusionRun& r, int i, std::int64_t dims3[3]);
// "Reading view i from <file>" / "Reading PSF for view i from <file>", then the file is appended to
// full_img / full_psf.
int readView(fusionRun& r, int i);
int readPSF(fusionRun& r, int i);

// The contrast weights of the views of r into r.full_weights, with the settings of r.
weightsScheduler contrastWeights(fusionRun& r);

// Output frame of the reference view's extents: z scaled by anisotropyZ and rounded up in single
// precision. 3 when the scale gives no usable depth.
int outputFrameExtents(const std::int64_t referenceDims[3], float anisotropyZ, std::int64_t outDims[3]);
// Chooses the partition dimension and rounds the other extents up to FFT-friendly sizes.
void roundOutputFrame(fusionRun& r, std::int64_t outDims[3]);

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
