// Where the output frame lies: its extents from the reference view or the views' world matrices,
// every view's matrix into it, and its voxel size.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "plan/runParameters.h"
#include "plan/zSlabPartition.h"

// Every refusal here throws tarvane::error with its line.

// Output frame of the reference view's extents: z scaled by anisotropyZ and rounded up in single
// precision. status::refusedData when the scale gives no usable depth.
void outputFrameExtents(const std::int64_t referenceDims[3], float anisotropyZ, std::int64_t outDims[3]);
// The output frame of views of extents viewExtents: with A, outputFrameExtents of view 0; with
// affine, the world frame (worldFrame.h: view 0's box or the union of every view's) with voxel 0's
// centre at world position origin (0, 0, 0 with A: the frame is view 0's), and every view's A
// made from its affine matrix. status::refusedData when the frame has no usable extents;
// status::unusableInput for a singular affine matrix.
void placeOutputFrame(runParameters& p, const std::vector<std::array<std::int64_t, 3>>& viewExtents,
                     std::int64_t outDims[3], std::array<double, 3>& origin);
// Voxel size of the output frame from view 0's (a dataset's setup gives it, else its file; files
// without one count as 1 x 1 x 1): with A,
// z divided by the z scale; with affine, along each world axis view 0's voxel size along the view
// axis that runs most nearly along it, over the world length of that axis's step.
void outputVoxelSize(const runParameters& p, const float viewZeroVoxelSize[3], float voxelSize[3]);
// status::refusedData when the contrast weights cannot smooth along z at this scale (their kernel
// along z grows as the z scale shrinks). For the drivers to call before any weights are computed.
void checkZScaleForWeights(float anisotropyZ);
// tarvane_slabs: blockZsize must be above 0 ("ERROR: blockSize is negative. Use tarvane for better
// performance", status::unusableInput); it is then rounded down to an FFT-friendly size.
void settleSlabLength(runParameters& p);
// tarvane_slabs: how z is cut into slabs: overlap and guard from the settings or from the largest
// PSF extent along z and the update, the planes each slab claims and the depth every slab is padded
// to, announced with the line "Maximum PSF block size in Z is ..."; "ERROR: chunksize (<chunk>) is
// negative. ..." when no plane is left after the overlap and the guard, "ERROR: the PSFs reach ..."
// when the PSFs are longer than a slab (both status::refusedData).
void planSlabOverlap(const runParameters& p, std::int64_t outDimsZ, std::int64_t maxPSFz, slabCut& cut);

// Smallest share of the output frame a view's warp must cover.
constexpr double minimumViewFootprint = 0.01;

// Before any weights or warps: every view (extents viewExtents[j]) must cover at least
// minimumViewFootprint of the output frame outDims through its matrix (status::refusedParameters,
// naming the view and the share), and when contrast weights take part (weighted, more than one
// view) every plane must hold a whole tile of the contrast measure (status::refusedData).
void checkViewsAgainstFrame(const runParameters& p, const std::vector<std::array<std::int64_t, 3>>& viewExtents,
                           const std::int64_t outDims[3], bool weighted = true);
