#include "plan/zSlabPartition.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>
#include <vector>

namespace {

// Depth 300, PSFs 61 planes deep, slabs of 128: the worked example of the slab driver.
TEST(SlabPartition, ExampleClaimsSpansAndPadding)
{
    const std::int64_t hp = slabHalfPadding(61);
    const std::int64_t chunk = slabChunkSize(300, 128, hp);
    ASSERT_EQ(hp, 31);
    ASSERT_EQ(chunk, 66);
    ASSERT_EQ(slabDepth(300, 128), 128);

    struct row { std::int64_t zStart, zNext, lower, upper, padding; };
    const std::vector<row> expected = {
        {0, 97, 0, 127, 0},       {97, 163, 66, 193, 0},   {163, 229, 132, 259, 0},
        {229, 295, 198, 299, 26}, {295, 300, 264, 299, 92},
    };
    const std::vector<zSlab> slabs = planZSlabs(300, chunk, hp);
    ASSERT_EQ(slabs.size(), expected.size());
    for (std::size_t i = 0; i < slabs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(slabs[i].zStart, expected[i].zStart);
        EXPECT_EQ(slabs[i].zNext, expected[i].zNext);
        EXPECT_EQ(slabs[i].lowerBound, expected[i].lower);
        EXPECT_EQ(slabs[i].upperBound, expected[i].upper);
        EXPECT_EQ(slabs[i].blockOffset, slabs[i].zStart - slabs[i].lowerBound);
        EXPECT_EQ(128 - slabs[i].numPlanes(), expected[i].padding);
    }
}

TEST(SlabPartition, ChunkSizes)
{
    // (depth, maxPSFz, blockZsize as used) -> chunk
    const std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>> cases = {
        {300, 61, 128, 66}, {300, 61, 64, 2}, {300, 61, 48, -14}, {300, 61, 62, 0},
        {50, 61, 128, 50},  {300, 0, 16, 14}, {10000, 31, 10000, 9968},
    };
    for (const auto& [depth, psfz, block, chunk] : cases)
        EXPECT_EQ(slabChunkSize(depth, block, slabHalfPadding(psfz)), chunk)
            << depth << " " << psfz << " " << block;
}

TEST(SlabPartition, TooShortSlabsGiveNoPlan)
{
    EXPECT_TRUE(planZSlabs(300, -14, 31).empty());
    EXPECT_TRUE(planZSlabs(300, 0, 31).empty());
    EXPECT_TRUE(planZSlabs(0, 66, 31).empty());
}

// For many shapes: claims tile the volume, every slab fits its padded depth, and every claimed
// plane sees halfPadding planes of data on each side unless the volume ends first.
TEST(SlabPartition, ClaimsTileVolumeWithFullOverlap)
{
    for (std::int64_t depth : {1, 2, 7, 30, 62, 63, 97, 300, 1001})
        for (std::int64_t psfz : {0, 1, 5, 17, 61})
            for (std::int64_t block : {16, 32, 48, 64, 128, 256}) {
                const std::int64_t hp = slabHalfPadding(psfz);
                const std::int64_t chunk = slabChunkSize(depth, block, hp);
                if (chunk <= 0)
                    continue;
                SCOPED_TRACE(testing::Message() << depth << " " << psfz << " " << block);
                std::int64_t next = 0;
                for (const zSlab& s : planZSlabs(depth, chunk, hp)) {
                    ASSERT_EQ(s.zStart, next);
                    ASSERT_GT(s.zNext, s.zStart);
                    EXPECT_LE(s.numPlanes(), slabDepth(depth, block));
                    EXPECT_GE(s.lowerBound, 0);
                    EXPECT_LE(s.upperBound, depth - 1);
                    EXPECT_EQ(s.lowerBound, std::max<std::int64_t>(0, s.zStart - hp));
                    EXPECT_EQ(s.upperBound, std::min(depth - 1, s.zNext - 1 + hp));
                    next = s.zNext;
                }
                EXPECT_EQ(next, depth);
            }
}

TEST(SlabPartition, SingleSlabWhenDepthFitsChunk)
{
    // 40 planes with PSFs 21 deep (halfPadding 11) in slabs of 64: one slab, no padding.
    const std::int64_t hp = slabHalfPadding(21);
    const std::vector<zSlab> slabs = planZSlabs(40, slabChunkSize(40, 64, hp), hp);
    ASSERT_EQ(slabs.size(), 1u);
    EXPECT_EQ(slabs[0].lowerBound, 0);
    EXPECT_EQ(slabs[0].upperBound, 39);
    EXPECT_EQ(slabs[0].zNext, 40);
    EXPECT_EQ(slabs[0].numPlanes(), slabDepth(40, 64));
}

// Cutting a known volume into padded slabs and taking from each only the planes it claims (from
// plane blockOffset of the slab on, as a slab's part holds them) rebuilds it.
TEST(SlabPartition, ClaimedPlanesRebuildVolume)
{
    const std::int64_t plane = 6, depth = 45, hp = slabHalfPadding(9), block = 16;
    const std::int64_t chunk = slabChunkSize(depth, block, hp);
    std::vector<float> volume(plane * depth);
    for (std::size_t i = 0; i < volume.size(); ++i)
        volume[i] = static_cast<float>(i) * 0.5f + 1.0f;
    std::vector<float> rebuilt(volume.size(), -1.0f);
    for (const zSlab& s : planZSlabs(depth, chunk, hp)) {
        std::vector<float> slab(plane * slabDepth(depth, block), 0.0f);
        std::copy(volume.begin() + s.lowerBound * plane, volume.begin() + (s.upperBound + 1) * plane,
                  slab.begin());
        std::copy(slab.begin() + s.blockOffset * plane, slab.begin() + (s.blockOffset + s.numClaimed()) * plane,
                  rebuilt.begin() + s.zStart * plane);
    }
    EXPECT_EQ(rebuilt, volume);
}

}  // namespace
