// Where the output frame lies: its extents from the reference view or the views' world matrices,
// every view's matrix into it, and its voxel size.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "plan/runParameters.h"
#include "plan/zSlabPartition.h"

// Every refusal here throws tarvane::error with its line.

// Output frame of the reference view's extents: z scaled by anisotropyZ and rounded up in single
// precision. status::refusedData when the scale gives no usable depth. (placeOutputFrame coarsens
// it further.)
void outputFrameExtents(const std::int64_t referenceDims[3], float anisotropyZ, std::int64_t outDims[3]);
// The output frame of views of extents viewExtents: with A, outputFrameExtents of view 0; with
// affine, the world frame (worldFrame.h: view 0's box or the union of every view's) with voxel 0's
// centre at world position origin (0, 0, 0 with A: the frame is view 0's), and every view's A
// made from its affine matrix; with a coarsening (settleCoarsening), the frame covering the same
// box in its coarser voxels. status::refusedData when the frame has no usable extents;
// status::unusableInput for a singular affine matrix.
void placeOutputFrame(runParameters& p, const std::vector<std::array<std::int64_t, 3>>& viewExtents,
                      std::int64_t outDims[3], std::array<double, 3>& origin);
// A voxel size (x, y, z) in micrometres, and whether anything states it: a volume that states none
// is measured in its own voxels (1 x 1 x 1).
struct statedVoxelSize {
    std::array<float, 3> size{1.0f, 1.0f, 1.0f};
    bool stated = false;
};

// The output frame's voxel, from view 0's (a dataset's setup gives it, else its file): along each
// frame axis, the spacing of view 0's axis that runs most nearly along it over the length of that
// axis's step in the frame, where view 0's z counts as its x (the matrices make z steps of the z
// scale times the x step: the frame's voxels are as deep as wide). Without a stated size,
// 1 x 1 x 1 of the frame's own voxels.
statedVoxelSize outputVoxelSize(const runParameters& p, const statedVoxelSize& viewZero);
// With the output element's voxelSize: the coarsening of the frame from its own voxel (from view
// 0's, outputVoxelSize) to that size, and every A made to map into the coarser frame (affine ones
// when the frame is placed). Its voxel q is centred at q' = f (q + 1/2) - 1/2 of the frame it
// coarsens, so that both boxes cover the same cells; the PSFs are integrated over its voxels
// (preparePSF). status::refusedParameters when view 0 states no voxel size or the size is finer
// than the frame's own. Does nothing once settled.
void settleCoarsening(runParameters& p, const statedVoxelSize& viewZero);
// "WARNING: " texts (without it) about the voxels of the output frame: view 0's z spacing over its
// x spacing against the matrices' z scale (more than 1 % apart: the result's z is misshapen by as
// much if the file is right), and an output voxel more than 1.5 times the finest step of a view
// (registrations in micrometres make every voxel of the result as large as a micrometre).
std::vector<std::string> voxelSizeWarnings(const runParameters& p, const statedVoxelSize& viewZero);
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
