// One 5D vxs file (x, y, z, c, t) joined from the 3D vxs files of its (time point, channel) pairs.
// The blocks of a vxs file are numbered x fastest, then y, z, c, t, so with blocks one channel and
// one time point deep the blocks of the 3D files, taken time points first, are exactly the 5D
// file's: they are copied as stored, never decoded or compressed again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvane {

// The part's header, refused as joinSeriesVolume refuses it when it differs from first's, so that a
// series stops at the pair whose result cannot join the others.
void requireJoinableParts(const std::string& part, const std::string& first);

// Writes path (atomically) from parts, channels * timepoints 3D vxs files ordered time point by
// time point, channels inside. The parts must agree in extents, voxel size, element type,
// compression, block extents and metadata text; the result keeps them, with voxel size 1 along c
// and t. Throws tarvane::error: as throwReadFailure when a part cannot be read or differs from the
// first ("ERROR: cannot read <part>: ..."), as throwWriteFailure when path cannot be written.
void joinSeriesVolume(const std::vector<std::string>& parts, std::uint32_t channels, std::uint32_t timepoints,
                      const std::string& path);

}  // namespace tarvane
