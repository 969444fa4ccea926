// Pipeline steps both drivers run the same way, with their progress and refusal lines. Each returns
// 0, or a positive status after one "ERROR: " line, so a driver stops before computing on missing or
// partial data.
#pragma once

#include <cstdint>

class multiGPUblockController;

// "ERROR: no usable GPU ..." and 1 when GPUinfo is empty.
int requireUsableGPU(const multiGPUblockController& c);

// Extents x, y, z of view i's file from its header alone.
int readViewExtents(const multiGPUblockController& c, int i, std::int64_t dims3[3]);
// "Reading view i" / "Reading PSF for view i", then the file is appended to full_img / full_psf.
int readView(multiGPUblockController& c, int i);
int readPSF(multiGPUblockController& c, int i);

// Output frame of the reference view's extents: z scaled by anisotropyZ and rounded up in single
// precision. 3 when the scale gives no usable depth.
int outputFrameExtents(const std::int64_t referenceDims[3], float anisotropyZ, std::int64_t outDims[3]);
// Chooses the partition dimension and rounds the other extents up to FFT-friendly sizes.
void roundOutputFrame(multiGPUblockController& c, std::int64_t outDims[3]);

// View j (cubic) and weight array j (trilinear) into the output frame, each announced and timed.
int warpView(multiGPUblockController& c, int j, const std::int64_t outDims[3]);
int warpWeights(multiGPUblockController& c, int j, const std::int64_t outDims[3]);
