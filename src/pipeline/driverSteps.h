// Pipeline steps both drivers run the same way, with their progress lines. A refusal throws
// tarvane::error with its line and status, so a driver stops before computing on missing or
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

// "Reading parameters from XML file", then the parameter file into r.parameters (see
// readParameterFile for its refusals).
void readParameters(fusionRun& r, const std::string& parameterFile);

// "ERROR: output file <name> is also an input of this run (<which>)" and tarvane::status::refusedParameters when
// an output would replace the parameter file, a view or a PSF (resolved paths compared: links and
// relative names that reach the same file count), before anything is read or computed;
// then refuseUnwritableOutputs.
void refuseOutputsThatAreInputs(const fusionRun& r, const std::string& parameterFile,
                                const std::vector<std::string>& outputs);
// Then, with the same status: "ERROR: output file <name> is a directory", "ERROR: output folder
// <folder> of output file <name> does not exist" or "... is not writable", so that a run does not
// compute everything to fail at its end.
void refuseUnwritableOutputs(const std::vector<std::string>& outputs);

// The usable devices among the first maxGPUs ordinals, listed; "ERROR: no usable GPU ..." and
// status::failure when there is none.
void findDevices(fusionRun& r, int maxGPUs);

// Extents x, y, z of view i's file from its header alone. A file the reader refuses: "ERROR: cannot
// read view <i> from file <file>: <the reader's reason>".
void readViewExtents(const fusionRun& r, int i, std::int64_t dims3[3]);
// The plan's source of a run on files (the parameters of r): the devices among the first maxGPUs
// (findDevices); with wholeViews each view is read into full_img (readView), else only its header
// (readViewExtents); each PSF is read into full_psf (readPSF). The host memory it reports adds
// back what r holds already.
planSource fileSource(fusionRun& r, bool wholeViews, int maxGPUs);
// Host memory of the volumes r holds (views, PSFs, weights).
std::uint64_t heldHostBytes(const fusionRun& r);
// The file a volume is read from, or "<a> and <b> (their mean)" for several.
std::string filesShown(const std::vector<std::string>& files);
// "Reading view i from <file>" / "Reading PSF for view i from <file>", then the file (files:
// their mean) is appended to full_img / full_psf (refusals as readViewExtents).
void readView(fusionRun& r, int i);
// Then the PSF is prepared as preparePSF prepares it.
void readPSF(fusionRun& r, int i);
// PSF i of r.full_psf must sum to a positive finite number: it is normalised by that sum and a
// negative one would make every value of the fusion negative. Otherwise "ERROR: PSF of view
// i<origin> sums to <sum>; ..." (origin, e.g. " in file <file>", says where it came from) and
// tarvane::status::refusedData. A PSF sampled like its view (psfFrame="view") is then resampled into the
// output frame (psfIntoFrame).
void preparePSF(fusionRun& r, int i, const std::string& origin);

// The contrast weights of the views of r into r.full_weights, with the settings of r.
weightsScheduler contrastWeights(fusionRun& r);




// View j (cubic) and weight array j (trilinear) into the output frame, each announced and timed.
void warpView(fusionRun& r, int j, const std::int64_t outDims[3]);
void warpWeights(fusionRun& r, int j, const std::int64_t outDims[3]);

// Runs warp; a warp refused (status::unusableInput) becomes "ERROR: cannot warp <what><j> into the
// reference frame: <its reason>".
void refuseAsWarpOf(const char* what, int j, const std::function<void()>& warp);

// "Saving transformed images and weights for all views in file <parameterFile>*".
void announceDebugVolumes(const std::string& parameterFile);

// "Calculating multiview deconvolution..." and the deconvolution of all blocks of the views (all
// in the output frame) into r.result, on the devices and blocks of r.plan, timed.
void deconvolveBlocks(fusionRun& r);

// "Writing result to <shownName>", then write() (whose failure throws), then "Took".
void reportResultWrite(const std::string& shownName, const std::function<void()>& write);

// reportResultWrite of volume written to path as a 16-bit vxs file (scale 16384) or as raw floats
// with its header.
void writeResult(const std::string& shownName, const std::string& path, const fusedVolume& volume, bool asUINT16);


// "Writing result to <file>", then the output frame of r.plan (its extents, its corner at the
// origin) of the volume of extents Jsize that planes gives to the file of r's output element, with
// the plan's voxel size and world origin, with progress; "Took". A failure throws tarvane::error.
void writeOutputFile(const fusionRun& r, const planeSource& planes, const std::uint32_t Jsize[3]);

// "ERROR: deconvolution attribute imBackground <b> is at or above every voxel of every view: the
// result would be all zero" and tarvane::status::refusedData when the views r holds have no voxel above the
// background (it is subtracted and clipped at zero), before anything is computed.
void refuseBackgroundAboveViews(const fusionRun& r);
