#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "pipeline/blockScheduler.h"
#include "plan/zSlabPartition.h"

namespace {

// Two devices with block lengths 192 and 96, an overlap of 16 and a guard of 4, claims in random
// order: the claims tile the volume without gap or overlap, every block's data and guards fit its
// device's block length, and when any device cuts the axis every claimed plane keeps `overlap`
// planes of data on both sides (around the ends of the volume). An axis both hold is one claim.
TEST(BlockClaims, TileTheVolumeWhateverTheOrder)
{
    const std::int64_t overlap = 16, guard = 4;
    const std::int64_t deviceLength[2] = {192, 96};
    for (std::int64_t Jlen : {1, 17, 96, 100, 500, 1031}) {
        const bool cut = Jlen > deviceLength[1];
        for (unsigned seed = 0; seed < 20; ++seed) {
            std::mt19937 order(seed);
            std::uniform_int_distribution<int> device(0, 1);
            std::int64_t off = 0, claims = 0;
            std::vector<int> owner(Jlen, -1);
            while (off < Jlen) {
                const int g = device(order);
                const std::int64_t length = deviceBlockLength(Jlen, deviceLength[g], cut);
                const std::int64_t chunk = chunkSize(Jlen, length, overlap, guard);
                const zSlab c = cutBlockAt(off, Jlen, chunk, overlap);
                ++claims;
                ASSERT_GT(c.zNext, c.zStart);
                ASSERT_LE(c.numPlanes() + 2 * guardPlanes(Jlen, length, guard), std::min(Jlen, deviceLength[g]));
                ASSERT_EQ(c.zStart - c.lowerBound, c.blockOffset);
                EXPECT_EQ(c.blockOffset, cut ? overlap : 0);
                EXPECT_EQ(c.upperBound - (c.zNext - 1), cut ? overlap : 0);
                for (std::int64_t p = c.zStart; p < c.zNext; ++p) {
                    ASSERT_EQ(owner[p], -1) << "plane " << p << " claimed twice";
                    owner[p] = g;
                }
                off = c.zNext;
            }
            EXPECT_EQ(off, Jlen);
            EXPECT_EQ(std::count(owner.begin(), owner.end(), -1), 0);
            if (!cut) {
                EXPECT_EQ(claims, 1);
            }
        }
    }
}

// A known field cut into guarded, padded blocks along x or y (their data wrapping around the
// field's ends) and stitched back from the claims is reassembled exactly; neither the guard nor
// the padding reaches the result, and both are zero in the block.
TEST(BlockStitching, BlocksOfAKnownFieldReassembleExactly)
{
    const std::uint32_t Jsize[3] = {37, 29, 5};
    const std::int64_t overlap = 3, guard = 2;
    const std::int64_t blockLength = 16;  // chunk 6
    std::vector<float> field(std::size_t(Jsize[0]) * Jsize[1] * Jsize[2]);
    for (std::size_t i = 0; i < field.size(); ++i)
        field[i] = static_cast<float>(i) + 0.5f;

    for (int d : {0, 1}) {
        const std::int64_t Jlen = Jsize[d];
        std::uint32_t blockDims[3] = {Jsize[0], Jsize[1], Jsize[2]};
        blockDims[d] = static_cast<std::uint32_t>(blockLength);
        const std::int64_t chunk = chunkSize(Jlen, blockLength, overlap, guard);
        std::vector<float> J(field.size(), NAN);
        for (const zSlab& c : planCutBlocks(Jlen, chunk, overlap)) {
            std::vector<float> block(std::size_t(blockDims[0]) * blockDims[1] * blockDims[2], -1.0f);
            copyPlanesIntoBlock(block.data(), blockDims, d, field.data(), Jsize, c.lowerBound, c.numPlanes(), guard);
            for (std::uint32_t z = 0; z < blockDims[2]; ++z)
                for (std::uint32_t y = 0; y < blockDims[1]; ++y)
                    for (std::uint32_t x = 0; x < blockDims[0]; ++x) {
                        std::int64_t at[3] = {x, y, z};
                        const std::int64_t k = at[d] - guard;  // data plane
                        const float value = block[(std::size_t(z) * blockDims[1] + y) * blockDims[0] + x];
                        if (k < 0 || k >= c.numPlanes()) {
                            ASSERT_EQ(value, 0.0f) << "guard or padding at block plane " << at[d];
                            continue;
                        }
                        at[d] = ((c.lowerBound + k) % Jlen + Jlen) % Jlen;
                        ASSERT_EQ(value, field[(at[2] * Jsize[1] + at[1]) * Jsize[0] + at[0]]) << "data plane " << k;
                    }
            ASSERT_EQ(copyBlockPlanes(J.data(), Jsize, d, block.data(), blockDims, c.zStart, guard + c.blockOffset,
                                      c.numClaimed()),
                      0);
        }
        EXPECT_EQ(J, field) << "partition along dimension " << d;
    }
}

TEST(BlockStitching, ZIsRefused)
{
    const std::uint32_t dims[3] = {2, 2, 2};
    float J[8] = {}, block[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(copyBlockPlanes(J, dims, 2, block, dims, 0, 0, 2), 3);
    EXPECT_EQ(std::count(J, J + 8, 0.0f), 8);
}

}  // namespace
