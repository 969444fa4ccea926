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

// A PSF sampled like a frame (dims, x fastest, centre voxel dims / 2), sampled like the frame
// coarser by f (>= 1) whose voxels cover f x f x f of its own: every coarse voxel holds the
// integral of the PSF, as constant over each of its voxels, over the coarse voxel's box, the centres
// kept on each other. So the coarse PSF is the blur of a coarse voxel's worth of specimen, as
// views sampled at the coarse voxels' centres see it. Extents the smallest odd ones holding every
// voxel; normalised to sum 1 (a PSF without a positive sum stays as integrated).
void psfCoarsened(const float* psf, const std::int64_t dims[3], double f, std::vector<float>& out,
                  std::int64_t outDims[3]);
