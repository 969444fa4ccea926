/*
 * Copies a run of planes from a block into the output volume, in pieces as long as the memory
 * layout allows for the partition dimension.
 */
#include "blockStitching.h"

#include <cstring>

int copyBlockPlanes(float* J, const std::uint32_t Jsize[3], int d, const float* Jblock,
                    const std::uint32_t blockDims[3], std::int64_t offset, std::int64_t blockOffset,
                    std::int64_t numPlanes)
{
    const std::int64_t bx = blockDims[0], by = blockDims[1], bz = blockDims[2];
    const std::int64_t Jx = Jsize[0], Jy = Jsize[1];
    if (d == 0) {
        // Planes across x are scattered over the rows, so each row gets its own copy of numPlanes
        // floats.
        for (std::int64_t z = 0; z < bz; ++z)
            for (std::int64_t y = 0; y < by; ++y)
                std::memcpy(J + (z * Jy + y) * Jx + offset, Jblock + (z * by + y) * bx + blockOffset,
                            static_cast<std::size_t>(numPlanes) * sizeof(float));
        return 0;
    }
    if (d == 1) {
        // Neighbouring rows of a z slice adjoin, so numPlanes rows move at once; this relies on bx
        // equalling Jx.
        for (std::int64_t z = 0; z < bz; ++z)
            std::memcpy(J + (z * Jy + offset) * Jx, Jblock + (z * by + blockOffset) * bx,
                        static_cast<std::size_t>(numPlanes * bx) * sizeof(float));
        return 0;
    }
    return 3;
}
