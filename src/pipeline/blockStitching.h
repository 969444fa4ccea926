// Putting the planes a block claimed back into the result. The claims themselves follow the same
// arithmetic along any partition dimension as the z slabs (zSlabAt in zSlabPartition.h).
#pragma once

#include <cstdint>

// Copies numPlanes planes along dimension d (0 x, 1 y), starting at plane blockOffset of the block
// Jblock (extents blockDims, x fastest), into J (extents Jsize) starting at plane offset. The
// other two extents of the block equal those of J. Returns 0, or 3 for d other than 0 and 1
// (nothing copied).
int copyBlockPlanes(float* J, const std::uint32_t Jsize[3], int d, const float* Jblock,
                    const std::uint32_t blockDims[3], std::int64_t offset, std::int64_t blockOffset,
                    std::int64_t numPlanes);
