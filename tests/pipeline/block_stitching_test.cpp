#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "pipeline/blockScheduler.h"
#include "plan/zSlabPartition.h"

namespace {

// Two devices with block lengths 192 and 96 (chunks 160 and 64), claims in random order: the
// claims tile the volume without gap or overlap, every block fits its device's block length and
// every claimed plane keeps halfPadding planes of context inside its block unless the volume ends.
TEST(BlockClaims, TileTheVolumeWhateverTheOrder)
{
    const std::int64_t halfPadding = 16;
    const std::int64_t blockLength[2] = {192, 96};
    for (std::int64_t Jlen : {1, 17, 100, 500, 1031}) {
        for (unsigned seed = 0; seed < 20; ++seed) {
            std::mt19937 order(seed);
            std::uniform_int_distribution<int> device(0, 1);
            std::int64_t off = 0;
            std::vector<int> owner(Jlen, -1);
            while (off < Jlen) {
                const int g = device(order);
                const std::int64_t chunk = std::min(Jlen, blockLength[g] - 2 * halfPadding);
                const zSlab c = zSlabAt(off, Jlen, chunk, halfPadding);
                ASSERT_GT(c.zNext, c.zStart);
                ASSERT_LE(c.upperBound - c.lowerBound + 1, std::min(Jlen, blockLength[g]));
                ASSERT_EQ(c.zStart - c.lowerBound, c.blockOffset);
                ASSERT_GE(c.lowerBound, 0);
                ASSERT_LT(c.upperBound, Jlen);
                EXPECT_TRUE(c.lowerBound == 0 || c.zStart - c.lowerBound >= halfPadding);
                EXPECT_TRUE(c.upperBound == Jlen - 1 || c.upperBound - (c.zNext - 1) >= halfPadding);
                for (std::int64_t p = c.zStart; p < c.zNext; ++p) {
                    ASSERT_EQ(owner[p], -1) << "plane " << p << " claimed twice";
                    owner[p] = g;
                }
                off = c.zNext;
            }
            EXPECT_EQ(off, Jlen);
            EXPECT_EQ(std::count(owner.begin(), owner.end(), -1), 0);
        }
    }
}

// A known field cut into padded blocks along x or y and stitched back from the claims is
// reassembled exactly; the padding never reaches the result.
TEST(BlockStitching, BlocksOfAKnownFieldReassembleExactly)
{
    const std::uint32_t Jsize[3] = {37, 29, 5};
    const std::int64_t halfPadding = 4;
    const std::int64_t blockLength = 16;  // chunk 8
    std::vector<float> field(std::size_t(Jsize[0]) * Jsize[1] * Jsize[2]);
    for (std::size_t i = 0; i < field.size(); ++i)
        field[i] = static_cast<float>(i) + 0.5f;

    for (int d : {0, 1}) {
        const std::int64_t Jlen = Jsize[d];
        std::uint32_t blockDims[3] = {Jsize[0], Jsize[1], Jsize[2]};
        blockDims[d] = static_cast<std::uint32_t>(std::min<std::int64_t>(Jlen, blockLength));
        const std::int64_t chunk = std::min<std::int64_t>(Jlen, blockLength - 2 * halfPadding);
        std::vector<float> J(field.size(), NAN);
        std::int64_t off = 0;
        while (off < Jlen) {
            const zSlab c = zSlabAt(off, Jlen, chunk, halfPadding);
            // The block: planes lower..upper of the field, then padding (a marker value) up to blockDims.
            std::vector<float> block(std::size_t(blockDims[0]) * blockDims[1] * blockDims[2], -1.0f);
            for (std::uint32_t z = 0; z < blockDims[2]; ++z)
                for (std::uint32_t y = 0; y < blockDims[1]; ++y)
                    for (std::uint32_t x = 0; x < blockDims[0]; ++x) {
                        std::int64_t src[3] = {x, y, z};
                        src[d] += c.lowerBound;
                        if (src[d] > c.upperBound)
                            continue;
                        block[(std::size_t(z) * blockDims[1] + y) * blockDims[0] + x] =
                            field[(src[2] * Jsize[1] + src[1]) * Jsize[0] + src[0]];
                    }
            ASSERT_EQ(copyBlockPlanes(J.data(), Jsize, d, block.data(), blockDims, c.zStart, c.blockOffset,
                                      c.zNext - c.zStart),
                      0);
            off = c.zNext;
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
