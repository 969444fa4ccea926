// Writing volumes: the fused result and the debug views as 16-bit vxs files scaled from their own
// range (with the scaling in the file's metadata text, so the float values can be recovered), as
// 32-bit float vxs files, or the result as raw floats.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "views/volumeFile.h"

// How writeVolumeUINT16 searches the range it scales from. Both leave NaN out of the search and
// store it as 0, and store a constant volume as zeros; they differ only when every value lies
// beyond 1e32 in magnitude, and in which of two equal bounds (0 and -0) they keep.
enum class uint16Range {
    fromResult,  // bounds start at 1e32 and -1e32, an equal later value takes the bound (the fused result)
    fullFloat,   // bounds start at the largest finite floats, the first of equal values stays (debug views)
};

// Writes data (dims[0] x dims[1] x dims[2] floats, x fastest) to filename as unsigned 16-bit values
// (data - Imin) * scale / (Imax - Imin), bzip2 blocks, with the metadata text
// "scale=...;Imin=...;Imax=..."; a stored value s converts back as Imin + s * (Imax - Imin) / scale.
// A failed write throws tarvane::error "ERROR: writing <filename>: <what failed>" with the block
// writer's code as its status.
void writeVolumeUINT16(const std::string& filename, const float* data, const std::uint32_t dims[3], float scale,
                       uint16Range range = uint16Range::fromResult);

// Puts planes z0 <= z < z1 of a volume into out (x fastest).
using planeSource = std::function<void(std::uint32_t z0, std::uint32_t z1, float* out)>;

// The planes of a volume in memory (dims extents, x fastest); data must outlive the source.
planeSource planesOf(const float* data, const std::uint32_t dims[3]);

// The same file from a volume given plane range by plane range, for volumes larger than memory:
// two passes in z order (the range, then the values), a row of blocks (a few planes) at a time.
// An exception from planes leaves no file (a previous one as it was).
void writeVolumeUINT16(const std::string& filename, const planeSource& planes, const std::uint32_t dims[3], float scale,
                       uint16Range range = uint16Range::fromResult);

// Writes data unchanged as 4-byte elements (element code 8), bzip2 blocks; failures as above.
void writeVolumeFloat32(const std::string& filename, const float* data, const std::uint32_t dims[3]);

// Value the largest result maps to when stored as 16-bit integers (both drivers' result files).
constexpr float resultUINT16scale = 16384.0f;

// Bytes of result planes writeResultFrame gathers per pass (at least one plane).
constexpr std::uint64_t resultPassBytes = std::uint64_t(64) << 20;

// The corner frame[0] x frame[1] x frame[2] of a volume of extents Jsize, given by planes a few
// planes at a time (twice for uint16: the range, then the values), to path, in the format its name
// asks for (.tif/.tiff or .vxs), with the given voxel size (stated or in pixels) and world origin
// (volumeInfo), written to a temporary file that
// replaces path when complete. type float32 stores the values unchanged; uint16 stores them scaled
// as writeVolumeUINT16 scales a result (its range searched over the frame only, largest value at
// resultUINT16scale) with the scaling recorded (vxs metadata text, ImageJ calibration). Failures
// throw tarvane::error with status::refusedData. afterPlanes, when given, is called with the
// number of planes written after each pass of planes.
void writeResultFrame(const std::string& path, tarvane::elementType type, const planeSource& planes,
                      const std::uint32_t Jsize[3], const std::uint32_t frame[3], const float voxelSize[3],
                      bool voxelSizeStated, const double worldOrigin[3], const std::function<void(std::uint32_t)>& afterPlanes = {});

// J (Jsize[0] x Jsize[1] x Jsize[2] floats) as raw native floats in filename and its extents in
// filename + ".txt", each written to a temporary beside it and renamed over it when complete. A file
// that cannot be created (also when the name is a device, pipe or folder) or not all data reaching
// it throws tarvane::error with status::unusableInput; previous files of both names are then left as
// they were.
void writeDeconvolutionResultRaw(const std::string& filename, const float* J, const std::uint32_t Jsize[3]);
