// Where the output frame lies: its extents from the reference view or the views' world matrices,
// every view's matrix into it, and its voxel size.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "plan/runParameters.h"

// Output frame of the reference view's extents: z scaled by anisotropyZ and rounded up in single
// precision. 3 when the scale gives no usable depth.
int outputFrameExtents(const std::int64_t referenceDims[3], float anisotropyZ, std::int64_t outDims[3]);
// The output frame of views of extents viewExtents: with A, outputFrameExtents of view 0; with
// affine, the world frame (worldFrame.h: view 0's box or the union of every view's), announced as
// "Output frame: X x Y x Z voxels, voxel 0 at world (x, y, z)", and every view's A made from its
// affine matrix. 3 when the frame has no usable extents; 2 for a singular affine matrix.
int placeOutputFrame(runParameters& p, const std::vector<std::array<std::int64_t, 3>>& viewExtents,
                     std::int64_t outDims[3]);
// Voxel size of the output frame from view 0's (a dataset's setup gives it, else its file; files
// without one count as 1 x 1 x 1): with A,
// z divided by the z scale; with affine, along each world axis view 0's voxel size along the view
// axis that runs most nearly along it, over the world length of that axis's step.
void outputVoxelSize(const runParameters& p, const float viewZeroVoxelSize[3], float voxelSize[3]);
