#include "pipeline/runCheck.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

constexpr std::uint64_t MiB = 1 << 20;

// The parts written out by hand for four views of 4 MiB in a frame of 8 MiB.
TEST(runCheckMemory, partsOfEachDriver)
{
    runSizes sizes;
    sizes.numViews = 4;
    sizes.views = 16 * MiB;
    sizes.largestView = 4 * MiB;
    sizes.psfs = 40 * 1024;
    sizes.frame = 8 * MiB;
    sizes.slab = 4 * MiB;

    EXPECT_EQ(wholeVolumeHeldBytes(sizes), 64 * MiB + 40 * 1024);
    EXPECT_EQ(slabHeldBytes(sizes), 8 * MiB + 32 * MiB + 40 * 1024);
    // Host device: 25 block volumes of workspace; beside a GPU the 8 host copies of views and weights.
    EXPECT_EQ(wholeVolumeMemory(sizes, 8 * MiB, true).total(), 64 * MiB + 8 * MiB + 40 * 1024 + 200 * MiB);
    EXPECT_EQ(wholeVolumeMemory(sizes, 8 * MiB, false).total(), 64 * MiB + 8 * MiB + 40 * 1024 + 64 * MiB);
    EXPECT_EQ(slabMemory(sizes, 4 * MiB, true).total(), 8 * MiB + 32 * MiB + 16 * MiB + 40 * 1024 + 100 * MiB);

    // Many large views in a small frame peak while their weights are made.
    runSizes many = sizes;
    many.numViews = 10;
    many.views = 1000 * MiB;
    many.largestView = 100 * MiB;
    many.frame = 1 * MiB;
    const memoryNeed weighting = wholeVolumeMemory(many, 1 * MiB, true);
    EXPECT_EQ(weighting.total(), 2000 * MiB + 40 * 1024 + 300 * MiB);
    EXPECT_EQ(weighting.parts.front().what, "views and weights as read");
}

// Centre of mass and spread against sums written out for a box of two weighted voxels.
TEST(runCheckPSF, centreOfMassAndSpread)
{
    const std::int64_t dims[3] = {5, 4, 3};
    std::vector<float> psf(5 * 4 * 3, 0.0f);
    psf[1 + 5 * (2 + 4 * 1)] = 3.0f;  // (1, 2, 1)
    psf[4 + 5 * (2 + 4 * 1)] = 1.0f;  // (4, 2, 1)
    psf[0] = -2.0f;                   // left out
    const psfShape shape = measurePSF(psf.data(), dims);
    EXPECT_EQ(shape.centre[0], 2);
    EXPECT_EQ(shape.centre[1], 2);
    EXPECT_EQ(shape.centre[2], 1);
    EXPECT_DOUBLE_EQ(shape.centreOfMass[0], (3.0 * 1 + 1.0 * 4) / 4.0);
    EXPECT_DOUBLE_EQ(shape.centreOfMass[1], 2.0);
    EXPECT_DOUBLE_EQ(shape.centreOfMass[2], 1.0);
    EXPECT_NEAR(shape.spread[0], std::sqrt((3.0 * 0.75 * 0.75 + 1.0 * 2.25 * 2.25) / 4.0), 1e-12);
    EXPECT_NEAR(shape.spread[1], 0.0, 1e-12);
    EXPECT_EQ(extentForSpread(2.98), 19);
    EXPECT_EQ(extentForSpread(1.0), 7);
}

}  // namespace
