// Views one pixel thin along x or y, run through both programs: a single such view is fused with
// every extent kept (also z after a y extent of 1); with several views, whose contrast weights need
// whole tiles, it is refused with one line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "slabDataset.h"

namespace {

using namespace slabTest;

// A plane of the specimen view: x extent 1 takes column x = 16, y extent 1 row y = 16.
std::vector<float> thinSpecimen(std::uint32_t x, std::uint32_t y)
{
    const std::vector<float> full = specimenView(1.0);
    std::vector<float> thin;
    for (std::uint32_t z = 0; z < kZ; ++z)
        for (std::uint32_t j = 0; j < y; ++j)
            for (std::uint32_t i = 0; i < x; ++i) {
                const std::uint32_t fx = x == 1 ? 16 : i, fy = y == 1 ? 16 : j;
                thin.push_back(full[fx + kX * (fy + kY * z)]);
            }
    return thin;
}

std::string oneView(const std::string& deconvolution)
{
    return "<document>\n  <view imgFilename=\"thin.vxs\" psfFilename=\"psf.vxs\" A=\"" + std::string(kZScale2) +
           "\"/>\n  <deconvolution numIter=\"3\" " + deconvolution + "/>\n</document>\n";
}

TEST(ThinViews, ExtentOfOneAlongXorYKeepsEveryExtent)
{
    const struct {
        std::uint32_t x, y;
    } shapes[] = {{1, kY}, {kX, 1}};
    for (const auto& shape : shapes)
        for (const char* program : {TARVANE_EXECUTABLE, TARVANE_SLABS_EXECUTABLE}) {
            const std::string what = std::to_string(shape.x) + " x " + std::to_string(shape.y) + " " + program;
            scratchDirectory dir;
            writeFloatVolume(dir.path() + "/thin.vxs", thinSpecimen(shape.x, shape.y), shape.x, shape.y, kZ);
            // The PSF is as thin as the view along the same axis.
            const int px = shape.x == 1 ? 1 : 5, py = shape.y == 1 ? 1 : 5;
            writeFloatVolume(dir.path() + "/psf.vxs", gaussianPSF(px, py, 9, 1.0, 1.0, 2.0), px, py, 9);
            dir.write("p.xml", oneView("blockZsize=\"64\""));

            const programRun r = runProgram(program, {"p.xml"}, dir.path());
            ASSERT_EQ(r.status, 0) << what << "\n" << r.out;
            const fusedVolume f = readResult(dir.path() + "/thin.vxs_tarvane__iter3_lambdaTV000100.vxs");
            EXPECT_EQ(f.dims[0], shape.x) << what;
            EXPECT_EQ(f.dims[1], shape.y) << what;
            EXPECT_EQ(f.dims[2], std::uint32_t(kOutZ)) << what;
            // The brightest blob stays where it was: the output frame samples source plane k at
            // plane 2k + 1, and the in-plane position is unchanged.
            ASSERT_EQ(f.values.size(), std::size_t(shape.x) * shape.y * kOutZ) << what;
            const std::vector<float> source = thinSpecimen(shape.x, shape.y);
            const std::size_t plane = std::size_t(shape.x) * shape.y;
            const std::size_t inSource = std::max_element(source.begin(), source.end()) - source.begin();
            const std::size_t inResult = std::max_element(f.values.begin(), f.values.end()) - f.values.begin();
            EXPECT_LE(std::abs(long(inSource % plane) - long(inResult % plane)), 1) << what;
            EXPECT_LE(std::abs(long(2 * (inSource / plane) + 1) - long(inResult / plane)), 2) << what;
        }
}

TEST(ThinViews, SeveralViewsNeedWholeContrastTiles)
{
    scratchDirectory dir;
    writeDataset(dir);
    writeFloatVolume(dir.path() + "/thin.vxs", thinSpecimen(1, kY), 1, kY, kZ);
    dir.write("p.xml", parameters("numIter=\"2\"", "thin.vxs"));
    const programRun r = runProgram(TARVANE_EXECUTABLE, {"p.xml"}, dir.path());
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_TRUE(contains(r.out, "\nERROR: view 1 is 1 x 32 x 24 pixels; the contrast weights that fuse several "
                                "views need planes of at least 8 x 8 pixels\n"))
        << r.out;
    EXPECT_FALSE(contains(r.out, "Calculating constrast weights")) << r.out;
}

}  // namespace
