#include "plan/zSlabPartition.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>
#include <vector>

namespace {

// Depth 300, an overlap of 31 planes, no guard, slabs of 128: the worked example of the slab driver.
TEST(SlabPartition, ExampleClaimsSpansAndPadding)
{
    const std::int64_t hp = 31;
    const std::int64_t chunk = chunkSize(300, 128, hp, 0);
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
    struct row {
        std::int64_t axis, block, overlap, guard, chunk, guardPlanes;
    };
    const std::vector<row> cases = {
        {300, 128, 31, 0, 66, 0},  {300, 64, 31, 0, 2, 0},   {300, 48, 31, 0, -14, 0}, {300, 62, 31, 0, 0, 0},
        {50, 128, 31, 0, 50, 0},   {300, 16, 1, 0, 14, 0},   {300, 128, 20, 10, 68, 10}, {300, 64, 20, 10, 4, 10},
        // A block that holds the whole axis claims all of it: no second block, no guard, no overlap.
        {128, 128, 20, 10, 128, 0}, {129, 128, 20, 10, 68, 10}, {10000, 10000, 16, 10, 10000, 0},
        {1, 1, 5, 5, 1, 0},
    };
    for (const row& c : cases) {
        SCOPED_TRACE(testing::Message() << c.axis << " " << c.block << " " << c.overlap << " " << c.guard);
        EXPECT_EQ(chunkSize(c.axis, c.block, c.overlap, c.guard), c.chunk);
        EXPECT_EQ(guardPlanes(c.axis, c.block, c.guard), c.guardPlanes);
    }
}

TEST(SlabPartition, TooShortSlabsGiveNoPlan)
{
    EXPECT_TRUE(planZSlabs(300, -14, 31).empty());
    EXPECT_TRUE(planZSlabs(300, 0, 31).empty());
    EXPECT_TRUE(planZSlabs(0, 66, 31).empty());
}

// For many shapes: claims tile the volume, every slab's data fits its depth beside the guard on
// both sides, and every claimed plane sees `overlap` planes of data on each side unless the volume
// ends first.
TEST(SlabPartition, ClaimsTileVolumeWithFullOverlap)
{
    for (std::int64_t depth : {1, 2, 7, 30, 62, 63, 97, 300, 1001})
        for (std::int64_t overlap : {0, 1, 4, 10, 31})
            for (std::int64_t guard : {0, 3, 10})
                for (std::int64_t block : {16, 32, 48, 64, 128, 256}) {
                    const std::int64_t chunk = chunkSize(depth, block, overlap, guard);
                    if (chunk <= 0)
                        continue;
                    const std::int64_t g = guardPlanes(depth, block, guard);
                    SCOPED_TRACE(testing::Message() << depth << " " << overlap << " " << guard << " " << block);
                    std::int64_t next = 0;
                    for (const zSlab& s : planZSlabs(depth, chunk, overlap)) {
                        ASSERT_EQ(s.zStart, next);
                        ASSERT_GT(s.zNext, s.zStart);
                        EXPECT_LE(g + s.numPlanes() + g, slabDepth(depth, block));
                        EXPECT_GE(s.lowerBound, 0);
                        EXPECT_LE(s.upperBound, depth - 1);
                        EXPECT_EQ(s.lowerBound, std::max<std::int64_t>(0, s.zStart - overlap));
                        EXPECT_EQ(s.upperBound, std::min(depth - 1, s.zNext - 1 + overlap));
                        next = s.zNext;
                    }
                    EXPECT_EQ(next, depth);
                }
}

TEST(SlabPartition, SingleSlabWhenTheBlockHoldsTheDepth)
{
    // 40 planes in slabs of 64, and 64 planes in slabs of 64: one slab each, whatever the overlap.
    for (std::int64_t depth : {40, 64}) {
        SCOPED_TRACE(depth);
        const std::vector<zSlab> slabs = planZSlabs(depth, chunkSize(depth, 64, 21, 10), 21);
        ASSERT_EQ(slabs.size(), 1u);
        EXPECT_EQ(slabs[0].lowerBound, 0);
        EXPECT_EQ(slabs[0].upperBound, depth - 1);
        EXPECT_EQ(slabs[0].zNext, depth);
        EXPECT_EQ(slabs[0].numPlanes(), slabDepth(depth, 64));
    }
}

// The deconvolution's blocks of a cut axis: claims of chunk planes tile the axis, and every block's
// data reaches `overlap` planes beyond its claim on both sides, around the ends of the axis.
TEST(CutBlocks, ClaimsTileTheAxisAndTheOverlapWrapsAroundItsEnds)
{
    for (std::int64_t axis : {7, 30, 63, 97, 300})
        for (std::int64_t overlap : {0, 1, 4, 10})
            for (std::int64_t guard : {0, 3})
                for (std::int64_t block : {16, 32, 64, 128}) {
                    const std::int64_t chunk = chunkSize(axis, block, overlap, guard);
                    if (chunk <= 0)
                        continue;
                    const bool cut = block < axis;
                    SCOPED_TRACE(testing::Message() << axis << " " << overlap << " " << guard << " " << block);
                    std::int64_t next = 0;
                    for (const zSlab& s : planCutBlocks(axis, chunk, overlap)) {
                        ASSERT_EQ(s.zStart, next);
                        EXPECT_EQ(s.numClaimed(), std::min(chunk, axis - s.zStart));
                        EXPECT_EQ(s.lowerBound, s.zStart - (cut ? overlap : 0));
                        EXPECT_EQ(s.upperBound, s.zNext - 1 + (cut ? overlap : 0));
                        EXPECT_LE(s.numPlanes() + 2 * guardPlanes(axis, block, guard), std::min(axis, block));
                        next = s.zNext;
                    }
                    EXPECT_EQ(next, axis);
                }
}

TEST(CutBlocks, PlaneRunsOfWrappingData)
{
    struct row {
        std::int64_t lower, upper, axis;
        std::vector<std::int64_t> runs;  // first, count, data offset per run
    };
    const std::vector<row> cases = {
        {0, 9, 10, {0, 10, 0}},          {-3, 4, 10, {7, 3, 0, 0, 5, 3}},
        {6, 12, 10, {6, 4, 0, 0, 3, 4}}, {-2, 11, 10, {8, 2, 0, 0, 10, 2, 0, 2, 12}},
        {3, 2, 10, {}},
    };
    for (const row& c : cases) {
        std::vector<std::int64_t> runs;
        for (const planeRun& r : planeRuns(c.lower, c.upper, c.axis))
            runs.insert(runs.end(), {r.first, r.count, r.dataOffset});
        EXPECT_EQ(runs, c.runs) << c.lower << " " << c.upper;
    }
}

// Cutting a known volume into guarded, padded blocks whose data wraps around its ends, and taking
// from each only the planes it claims (from plane guard + blockOffset on, as a slab's part holds
// them), rebuilds it; every data plane is the volume's plane it stands for.
TEST(CutBlocks, ClaimedPlanesRebuildVolume)
{
    const std::int64_t plane = 6, depth = 45, overlap = 3, guard = 2, block = 16;
    const std::int64_t chunk = chunkSize(depth, block, overlap, guard);
    std::vector<float> volume(plane * depth);
    for (std::size_t i = 0; i < volume.size(); ++i)
        volume[i] = static_cast<float>(i) * 0.5f + 1.0f;
    std::vector<float> rebuilt(volume.size(), -1.0f);
    for (const zSlab& s : planCutBlocks(depth, chunk, overlap)) {
        std::vector<float> slab(plane * slabDepth(depth, block), 0.0f);
        for (const planeRun& r : planeRuns(s.lowerBound, s.upperBound, depth))
            std::copy(volume.begin() + r.first * plane, volume.begin() + (r.first + r.count) * plane,
                      slab.begin() + (guard + r.dataOffset) * plane);
        for (std::int64_t k = 0; k < s.numPlanes(); ++k) {
            const std::int64_t z = ((s.lowerBound + k) % depth + depth) % depth;
            ASSERT_EQ(slab[(guard + k) * plane], volume[z * plane]) << "data plane " << k;
        }
        const std::int64_t first = guard + s.blockOffset;
        std::copy(slab.begin() + first * plane, slab.begin() + (first + s.numClaimed()) * plane,
                  rebuilt.begin() + s.zStart * plane);
    }
    EXPECT_EQ(rebuilt, volume);
}

}  // namespace
