// Affine warp of a float volume into another frame, on the CPU.
//
// Matrices are 16 floats, row by row, acting on column vectors. A matrix A handed to
// affineWarp3D maps a source position to an output position in 1-based coordinates with
// the first two axes exchanged: (s_y + 1, s_x + 1, s_z + 1) -> (p_y + 1, p_x + 1, p_z + 1),
// where s and p are 0-based voxel indices in x, y, z order. Volumes are x fastest.
#pragma once

#include <cstdint>

// interpMode bits: bit 1 set = cubic (Catmull-Rom), clear = trilinear;
// any other bit set = positions outside the source read 0, none = clamp to the edge.
enum affineInterpMode : int {
    interpModeTrilinearClamp = 0,
    interpModeTrilinearZero = 1,
    interpModeCubicClamp = 2,
    interpModeCubicZero = 3,
};

// Voxels lower[d] <= v[d] < upper[d] (x, y, z) of a volume.
struct voxelBox {
    std::int64_t lower[3];
    std::int64_t upper[3];

    std::int64_t extent(int d) const { return upper[d] - lower[d]; }
    std::int64_t numVoxels() const { return extent(0) * extent(1) * extent(2); }
};

// A source volume as the warp reads it, held whole or as a box of it: data holds the voxels
// origin ... origin + extents - 1 of a volume of extents dims, x fastest. The border rules see dims.
struct warpSource {
    const float* data;
    std::int64_t dims[3];
    std::int64_t origin[3];
    std::int64_t extents[3];

    static warpSource whole(const float* data, const std::int64_t dims[3]);
    const float* voxel(std::int64_t x, std::int64_t y, std::int64_t z) const
    {
        return data + (x - origin[0]) + extents[0] * ((y - origin[1]) + extents[1] * (z - origin[2]));
    }
};

// Fills dst (outDims floats, caller's array) with src (srcDims floats) warped by A.
// outDims smaller than srcDims along some axis (dst is not touched), and a non-affine or singular
// A, throw tarvane::error with status::unusableInput.
// numThreads <= 0: the process's thread count (vxsProcessThreadCount).
void affineWarp3D(const float* src, float* dst, const std::int64_t srcDims[3],
                  const std::int64_t outDims[3], const float A[16], int interpMode,
                  int numThreads = -1);

// The same warp for a source of any extents: what lies beyond the output frame is cropped away.
void affineWarpCropping(const float* src, float* dst, const std::int64_t srcDims[3], const std::int64_t outDims[3],
                        const float A[16], int interpMode, int numThreads = -1);

// Fraction (0 ... 1) of the voxels of the output frame outDims that the warp by A fills from inside
// a source of extents srcDims (the source position lies within one of its voxel cells), found on
// a grid of at most 64 positions per axis; exact for the identity, which places the source at the
// origin corner. Cheap: no volume is touched. Refuses A as affineWarp3D does.
double warpedFootprint(const std::int64_t srcDims[3], const std::int64_t outDims[3], const float A[16]);

// Fraction (0 ... 1) of the voxels of a source of extents srcDims that A maps into the output frame
// outDims (within its voxel cells), found on a grid of at most 64 positions per axis. The other
// side of warpedFootprint: a view may cover all of the frame and still lose half of itself.
double viewShareInFrame(const std::int64_t srcDims[3], const std::int64_t outDims[3], const float A[16]);

// The source voxels that output planes z0 <= z < z1 of affineWarpCropping (same extents, A and
// mode) read: a box inside the source, empty when those planes read nothing. Same refusals of A
// as affineWarp3D.
voxelBox affineWarpSourceBox(const std::int64_t srcDims[3], const std::int64_t outDims[3], const float A[16],
                             int interpMode, std::int64_t z0, std::int64_t z1);

// Output planes z0 <= z < z1 of affineWarpCropping from a box of the source alone: region holds
// the voxels of box (x fastest), dst receives (z1 - z0) planes of outDims. Equal bit for bit to
// those planes of the warp of the whole source whenever box contains affineWarpSourceBox. Same
// refusals of A as affineWarp3D.
void affineWarpRegion(const float* region, const voxelBox& box, float* dst, const std::int64_t srcDims[3],
                      const std::int64_t outDims[3], std::int64_t z0, std::int64_t z1, const float A[16],
                      int interpMode, int numThreads = -1);

// Throws tarvane::error (status::unusableInput) when outDims is smaller than srcDims along some
// axis: the warp that does not crop (affineWarp3D) refuses such a source.
void refuseSmallerOutput(const std::int64_t srcDims[3], const std::int64_t outDims[3]);

// Inverse of an affine 4x4 matrix. A non-affine or (nearly) singular one throws tarvane::error
// with status 2, whose text is the refusal line followed by the matrix as printMatrix4x4 prints it.
void affine_3d_inverse(const float M[16], float out[16]);

// True when the last row or the last column of M is (0, 0, 0, 1), compared exactly.
bool isAffineMatrix(const float M[16]);

// Prints M one column per line, "%.6f" tab-separated, to standard output.
void printMatrix4x4(const float M[16]);

// Fills dst (outDims floats) with src (srcDims floats) at the origin corner, cropped where it is
// larger, and zeros everywhere else.
void placeAtOrigin(const float* src, const std::int64_t srcDims[3], float* dst, const std::int64_t outDims[3]);

// Pull-back map in column form: F[r][0..2] linear part, F[r][3] translation, r = x, y, z,
// expressed about the volume centre outDims / 2.
struct affineWarpMap {
    float F[3][4];
};

// Resamples src into dst (outDims floats) through F, the process's thread count
// (numThreads <= 0) or numThreads threads, thread t taking z planes t, t + n, ...
// src has the extents srcDims, or outDims when srcDims is null.
void affineWarpThreads(const float* src, float* dst, const std::int64_t outDims[3],
                       const affineWarpMap& F, int interpMode, int numThreads = -1,
                       const std::int64_t* srcDims = nullptr);

// Interpolators at 0-based position (sx, sy, sz) of a volume of extents dims.
float interpTrilinearZero(float sx, float sy, float sz, const std::int64_t dims[3], const float* vol);
float interpTrilinearClamp(float sx, float sy, float sz, const std::int64_t dims[3], const float* vol);
float interpCubicZero(float sx, float sy, float sz, const std::int64_t dims[3], const float* vol);
float interpCubicClamp(float sx, float sy, float sz, const std::int64_t dims[3], const float* vol);
