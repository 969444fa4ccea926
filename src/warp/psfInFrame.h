// PSFs measured as they come from beads: in their view's own sampling and orientation. The
// deconvolution needs each PSF sampled like the output frame; this resamples one there.
#pragma once

#include <cstdint>
#include <vector>

// Resamples psf (dims, x fastest) into the output frame by L, the linear part of its view's map
// into the frame (x, y, z order, frame voxels per view voxel), with the views' Catmull-Rom warp.
// The PSF's centre voxel (dims / 2 rounded down along each axis) lands on the centre of the output,
// whose extents are the smallest odd numbers holding the box of the PSF's voxel cells under L.
// The kernel's overshoot below 0 is set to 0 and the result normalised to sum 1 (a PSF without a
// positive sum stays as resampled).
void psfIntoFrame(const float* psf, const std::int64_t dims[3], const double L[3][3], std::vector<float>& out,
                  std::int64_t outDims[3]);
