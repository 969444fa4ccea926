// Cutting the output volume into overlapping blocks along one dimension, and putting the planes a
// block claimed back into the result.
#pragma once

#include <cstdint>

// One claim of the block-wise workers, planes along the partition dimension. The planes
// [off, next) go to the result; the block read from the views spans [lower, upper], which
// overlaps its neighbours by halfPadding planes where the volume allows.
struct blockClaim {
    std::int64_t off;          // first claimed plane
    std::int64_t next;         // first plane after the claim (the next worker's off)
    std::int64_t blockOffset;  // plane of the block that holds plane off
    std::int64_t lower;        // first plane of the block in the volume
    std::int64_t upper;        // last plane of the block in the volume, inclusive
};

// The claim that starts at plane off of a volume of Jlen planes, for blocks that normally
// contribute chunk planes (chunk >= 1). A block at the volume's start has no leading overlap and
// contributes halfPadding planes more instead.
blockClaim claimBlock(std::int64_t off, std::int64_t Jlen, std::int64_t chunk, std::int64_t halfPadding);

// Copies numPlanes planes along dimension d (0 x, 1 y), starting at plane blockOffset of the block
// Jblock (extents blockDims, x fastest), into J (extents Jsize) starting at plane offset. The
// other two extents of the block equal those of J. Returns 0, or 3 for d other than 0 and 1
// (nothing copied).
int copyBlockPlanes(float* J, const std::uint32_t Jsize[3], int d, const float* Jblock,
                    const std::uint32_t blockDims[3], std::int64_t offset, std::int64_t blockOffset,
                    std::int64_t numPlanes);
