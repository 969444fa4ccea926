#include "pipeline/runCheck.h"
#include "plan/memoryModel.h"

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
    sizes.viewBoxes = 3 * MiB;
    sizes.weightPlanes = 2 * MiB;
    sizes.resultPass = 8 * MiB;

    EXPECT_EQ(wholeVolumeHeldBytes(sizes), 64 * MiB + 40 * 1024);
    EXPECT_EQ(slabHeldBytes(sizes), 32 * MiB + 4 * MiB + 40 * 1024);
    // Host device, cut blocks: an engine of 25 block volumes beside the views, weights and result;
    // beside a GPU the 8 host copies of views and weights instead.
    hostBlockNeed cut;
    cut.cut = true;
    cut.engineBytes = 200 * MiB;
    EXPECT_EQ(wholeVolumeMemory(sizes, 8 * MiB, cut, true).total(), 64 * MiB + 8 * MiB + 40 * 1024 + 200 * MiB + programBytes);
    EXPECT_EQ(wholeVolumeMemory(sizes, 8 * MiB, cut, false).total(), 64 * MiB + 8 * MiB + 40 * 1024 + 64 * MiB + programBytes);
    // One block of the whole frame: preparing, the views and weights beside what the engine
    // prepares with; iterating, the views alone once the weights are released, and no result yet.
    hostBlockNeed whole;
    whole.engine = {100 * MiB, 10 * MiB, 50 * MiB, true};
    const memoryNeed iterating = wholeVolumeMemory(sizes, 8 * MiB, whole, true);
    EXPECT_EQ(iterating.total(), 32 * MiB + 40 * 1024 + 150 * MiB + programBytes);
    EXPECT_EQ(iterating.parts[2].what, "deconvolution block, iterating");
    whole.engine.iterating = 20 * MiB;
    EXPECT_EQ(wholeVolumeMemory(sizes, 8 * MiB, whole, true).total(), 64 * MiB + 40 * 1024 + 110 * MiB + programBytes);
    whole.engine = {100 * MiB, 10 * MiB, 50 * MiB, false};  // the sequential update keeps them
    EXPECT_EQ(wholeVolumeMemory(sizes, 8 * MiB, whole, true).total(), 64 * MiB + 40 * 1024 + 150 * MiB + programBytes);

    // Each job of the slabs: the slab one peaks while deconvolving (25 block volumes of 4 MiB) on the
    // host device, and beside a GPU (8 host copies of 1/4 MiB blocks) while preparing a view whose
    // boxes are large.
    cut.engineBytes = 100 * MiB;
    const slabJobsNeed host = slabJobsMemory(sizes, 4 * MiB, cut, true);
    EXPECT_EQ(host.weights.total(), 12 * MiB + programBytes);
    EXPECT_EQ(host.slab.total(), 32 * MiB + 8 * MiB + 40 * 1024 + 100 * MiB + programBytes);
    EXPECT_EQ(host.assembly.total(), 16 * MiB + programBytes);
    EXPECT_EQ(&host.peak(), &host.slab);
    runSizes largeBoxes = sizes;
    largeBoxes.viewBoxes = 6 * MiB;
    EXPECT_EQ(slabJobsMemory(sizes, 1 * MiB / 4, hostBlockNeed{}, false).slab.total(),
              32 * MiB + 8 * MiB + 40 * 1024 + 2 * MiB + programBytes);
    const slabJobsNeed beside = slabJobsMemory(largeBoxes, 1 * MiB / 4, hostBlockNeed{}, false);
    EXPECT_EQ(beside.slab.total(), 32 * MiB + 12 * MiB + 40 * 1024 + programBytes);
    EXPECT_EQ(beside.slab.parts[1].what, "boxes of a view and its weights read for the slab");

    // A slab in one block deconvolves as tarvane's frame does: iterating, the views of the slab
    // and the engine, its weights released and no result yet.
    hostBlockNeed wholeSlab;
    wholeSlab.engine = {40 * MiB, 2 * MiB, 30 * MiB, true};
    const memoryNeed slab = slabJobsMemory(sizes, 4 * MiB, wholeSlab, true).slab;
    EXPECT_EQ(slab.total(), 16 * MiB + 40 * 1024 + 70 * MiB + programBytes);
    EXPECT_EQ(slab.parts[0].what, "views of the slab");

    // Many large views in a small frame peak while their weights are made.
    runSizes many = sizes;
    many.numViews = 10;
    many.views = 1000 * MiB;
    many.largestView = 100 * MiB;
    many.frame = 1 * MiB;
    const memoryNeed weighting = wholeVolumeMemory(many, 1 * MiB, cut, true);
    EXPECT_EQ(weighting.total(), 2000 * MiB + 40 * 1024 + 300 * MiB + programBytes);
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
