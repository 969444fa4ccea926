// Runs tarvane and tarvane_slabs on the same tiny dataset and compares their results.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "slabDataset.h"

namespace {

using namespace slabTest;

// Fuses the same data with tarvane and with tarvane_slabs (results told apart by their prefix).
struct comparison {
    programRun slabRun;
    fusedVolume whole, slabs;
};

comparison fuseBothWays(const scratchDirectory& dir, const std::string& slabAttributes)
{
    comparison c;
    writeDataset(dir);
    dir.write("whole.xml", parameters("numIter=\"4\" prefix=\"whole\""));
    dir.write("p.xml", parameters("numIter=\"4\" prefix=\"slabs\" " + slabAttributes));
    const programRun whole = runProgram(TARVANE_EXECUTABLE, {"whole.xml"}, dir.path());
    EXPECT_EQ(whole.status, 0) << whole.out;
    c.slabRun = runSlabs(dir, "p.xml");
    EXPECT_EQ(c.slabRun.status, 0) << c.slabRun.out;
    c.whole = readResult(dir.path() + "/v0.vxs_tarvane_whole_iter4_lambdaTV000100.vxs");
    c.slabs = readResult(dir.path() + "/v0.vxs_tarvane_slabs_iter4_lambdaTV000100.vxs");
    return c;
}

std::size_t count(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Largest difference over the planes z in [z0, z1), relative to the value range of `whole`.
double maxRelativeDifference(const fusedVolume& whole, const fusedVolume& slabs, int z0, int z1)
{
    const auto [lo, hi] = std::minmax_element(whole.values.begin(), whole.values.end());
    const std::size_t plane = std::size_t(whole.dims[0]) * whole.dims[1];
    double d = 0;
    for (std::size_t i = plane * z0; i < plane * z1; ++i)
        d = std::max(d, double(std::fabs(whole.values[i] - slabs.values[i])));
    return d / (*hi - *lo);
}

TEST(SlabComparison, SingleSlabAgreesWithWholeVolumeProgram)
{
    // 100 is used as 96: 86 planes per slab cover all 48 output planes at once, without padding.
    scratchDirectory dir;
    const comparison c = fuseBothWays(dir, "blockZsize=\"100\"");
    EXPECT_TRUE(contains(c.slabRun.out, "\nMaximum PSF block size in Z is 9 pixels. Code called with Z blocks of "
                                        "size 96 pixels. Effective number of planes per iteration is 48\n"))
        << c.slabRun.out;
    EXPECT_EQ(count(c.slabRun.out, "Processing block in Z with starting useful plane = "), 1u);
    ASSERT_EQ(c.whole.values.size(), c.slabs.values.size());
    for (int d = 0; d < 3; ++d)
        EXPECT_EQ(c.whole.dims[d], c.slabs.dims[d]);
    EXPECT_EQ(c.slabs.dims[2], std::uint32_t(kOutZ));
    // Both are the same computation; only the 16-bit rounding of each file separates them.
    const float tolerance = c.whole.step + c.slabs.step;
    for (std::size_t i = 0; i < c.whole.values.size(); ++i)
        ASSERT_NEAR(c.whole.values[i], c.slabs.values[i], tolerance) << "at " << i;
}

TEST(SlabComparison, SlabsMatchWholeVolumeAwayFromSeamsAndWriteDebugVolumes)
{
    // Slabs of 24 planes with an overlap of 5 and no guard: claims [0, 14), [14, 28), [28, 42),
    // [42, 48), each with 5 planes of data on either side (the first's and the last's around the
    // frame's ends); the last spans 16 planes, padded to 24. The result is 16-bit vxs whatever
    // saveAsUINT16 says.
    scratchDirectory dir;
    const comparison c = fuseBothWays(dir, "blockZsize=\"24\" overlap=\"5\" guard=\"0\" verbose=\"1\" saveAsUINT16=\"0\"");
    const std::string& out = c.slabRun.out;
    for (const char* start : {"= 0\n", "= 14\n", "= 28\n", "= 42\n"})
        EXPECT_TRUE(contains(out, std::string("\nProcessing block in Z with starting useful plane ") + start)) << out;
    EXPECT_EQ(count(out, "Processing block in Z"), 4u) << out;
    EXPECT_EQ(count(out, "\nSaving transformed images and weights for all views in file p.xml*\n"), 4u);

    for (const char* kind : {"img", "weigths"})
        for (int view = 0; view < 2; ++view) {
            for (int slab = 0; slab < 4; ++slab) {
                char name[64];
                std::snprintf(name, sizeof name, "/p.xml_debug_%s_%d_iter_%02d.vxs", kind, view, slab);
                vxs_image_header h;
                ASSERT_EQ(h.readHeader(dir.path() + name), 0) << name;
                EXPECT_EQ(h.dims[2], 24u) << name;
                EXPECT_EQ(h.dataType, 1) << name;
            }
            EXPECT_FALSE(std::filesystem::exists(dir.path() + "/p.xml_debug_" + kind + "_" + std::to_string(view) +
                                                 "_iter_04.vxs"));
        }

    ASSERT_EQ(c.whole.values.size(), c.slabs.values.size());
    // Away from the seams (5 planes on either side) the slabs see the same data as the whole
    // volume within their overlap; the iterations carry some influence further.
    const double inner = std::max({maxRelativeDifference(c.whole, c.slabs, 5, 9),
                                   maxRelativeDifference(c.whole, c.slabs, 19, 23),
                                   maxRelativeDifference(c.whole, c.slabs, 33, 37)});
    const double seams = std::max({maxRelativeDifference(c.whole, c.slabs, 0, 5),
                                   maxRelativeDifference(c.whole, c.slabs, 9, 19),
                                   maxRelativeDifference(c.whole, c.slabs, 23, 33),
                                   maxRelativeDifference(c.whole, c.slabs, 37, kOutZ)});
    std::printf("slabs vs whole volume, largest difference / value range: away from seams %.5f, near seams %.5f\n",
                inner, seams);
    EXPECT_LT(inner, 0.02);
}

}  // namespace
