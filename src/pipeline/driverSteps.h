// Pipeline steps both drivers run the same way, with their progress and refusal lines. Each returns
// 0, or a positive status after one "ERROR: " line, so a driver stops before computing on missing or
// partial data.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pipeline/fusionRun.h"
#include "pipeline/weightsScheduler.h"
#include "plan/framePlacement.h"
#include "views/resultOutput.h"
#include "warp/worldFrame.h"

// "Reading parameters from XML file", then the parameter file into r.parameters; 255 when the file
// cannot be used (after the reader's own lines).
int readParameters(fusionRun& r, const std::string& parameterFile);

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
// Then the PSF is prepared as preparePSF prepares it.
int readPSF(fusionRun& r, int i);
// PSF i of r.full_psf must sum to a positive finite number: it is normalised by that sum and a
// negative one would make every value of the fusion negative. Otherwise "ERROR: PSF of view
// i<origin> sums to <sum>; ..." (origin, e.g. " in file <file>", says where it came from) and
// statusDataRefused. A PSF sampled like its view (psfFrame="view") is then resampled into the
// output frame (psfIntoFrame).
int preparePSF(fusionRun& r, int i, const std::string& origin);

// The contrast weights of the views of r into r.full_weights, with the settings of r.
weightsScheduler contrastWeights(fusionRun& r);

// statusDataRefused when the contrast weights cannot smooth along z at this scale (their kernel
// along z grows as the z scale shrinks). For the drivers to call before any weights are computed.
int checkZScaleForWeights(float anisotropyZ);
// The partition dimension (where the PSFs are shortest) and the overlap and guard of blocks along
// it, from the settings or from the PSFs and the update.
void choosePartition(fusionRun& r);
// Chooses the partition and rounds the other extents up to FFT-friendly sizes.
void roundOutputFrame(fusionRun& r, std::int64_t outDims[3]);

// tarvane_slabs: blockZsize must be above 0 ("ERROR: blockSize is negative. Use tarvane for better
// performance", 2); it is then rounded down to an FFT-friendly size.
int settleSlabLength(runParameters& p);
// tarvane_slabs: how z is cut into slabs: overlap and guard from the settings or from the largest
// PSF extent along z and the update, the planes each slab claims and the depth every slab is padded
// to, announced with the line "Maximum PSF block size in Z is ..."; "ERROR: chunksize (<chunk>) is
// negative. ..." and 3 when no plane is left after the overlap and the guard.
int planSlabOverlap(const runParameters& p, std::int64_t outDimsZ, std::int64_t maxPSFz, slabCut& cut);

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

// "Writing result to <shownName>", then write(); "ERROR: writing result" and the writer's status
// when that fails, "Took" otherwise.
int reportResultWrite(const std::string& shownName, const std::function<int()>& write);

// reportResultWrite of volume written to path as a 16-bit vxs file (scale 16384) or as raw floats
// with its header.
int writeResult(const std::string& shownName, const std::string& path, const fusedVolume& volume, bool asUINT16);


// "Writing result to <file>", then the output frame (frame extents, its corner at the origin) of
// the volume of extents Jsize that planes gives to the file of r's output element, with the voxel
// size of the output frame (outputVoxelSize), with progress; "Took". A failure throws
// tarvane::error.
void writeOutputFile(const fusionRun& r, const planeSource& planes, const std::uint32_t Jsize[3],
                     const std::int64_t frame[3]);
