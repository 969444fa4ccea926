// Registrations as registration tools export them, and the output frame they define.
//
// World convention: 12 numbers, a 3 x 4 matrix row by row, mapping the 0-based voxel position
// (x, y, z) of a view to world coordinates (x, y, z) in units of the output voxel:
//     world = L v + t,   L the left 3 x 3 block, t the last column.
// The warp's own convention (affineTransform.h, the parameter file's A) maps 1-based positions
// with x and y exchanged from a view into the output frame. affineFromWorldConvention turns one
// into the other once the output frame is placed in the world.
//
// Frame placement. Along each world axis d, view 0's voxel centres span [lo_d, hi_d] and one of
// its voxels spans S_d = sum_k |L_dk| world units. The frame holds ceil(hi_d - lo_d + S_d)
// voxels (view 0's box of voxel cells) and its voxel p is centred at world origin_d + p with
//     origin_d = lo_d - (S_d - 1),
// so that view 0's first voxel centre falls on frame voxel S_d - 1: view 0 lands on the frame
// exactly as under A, where a view-0 matrix diag(1, 1, s) scales 1-based positions about 0 (frame
// extents x, y, ceil(s z) and view voxel z on frame plane s (z + 1) - 1). The union frame is that
// frame grown by whole voxels on each side until it holds the voxel cells of every view.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

using worldMatrix = std::array<double, 12>;
using volumeExtents = std::array<std::int64_t, 3>;

// The output frame in the world: frame voxel p (0-based, x, y, z) is centred at world origin + p.
struct worldFrame {
    std::array<double, 3> origin{};
    volumeExtents extents{};
};

// Voxels of unit extent that hold a length, at least 1; rounding noise of the length (from matrix
// entries) does not add a voxel.
std::int64_t voxelsToHold(double length);

// The frame of view 0 (extents dims0, world matrix W0); with unionOfViews, grown to hold every
// view of W and dims (view 0 first). Extents are at least 1; they may exceed what memory holds,
// which the caller checks.
worldFrame outputFrameFromWorld(const std::vector<worldMatrix>& W, const std::vector<volumeExtents>& dims,
                                bool unionOfViews);

// The 16 numbers of A, row by row, for a view with world matrix W in a frame whose voxel 0 is
// centred at world frameOrigin: in x, y, z order p = L v + (t - frameOrigin), which on 1-based
// positions is p + 1 = L (v + 1) + (t - frameOrigin + 1 - L 1); rows and columns of x and y then
// exchanged. Computed in double, rounded to float once.
std::array<float, 16> affineFromWorldConvention(const worldMatrix& W, const std::array<double, 3>& frameOrigin);

// Euclidean length of column k of L: world units (output voxels) per voxel of the view along its
// axis k.
double worldColumnLength(const worldMatrix& W, int k);
