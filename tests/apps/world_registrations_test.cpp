// Registrations as registration tools write them (affine) and PSFs as views record them
// (psfFrame="view"), run by the programs: the documented worked example fuses exactly like A, PSFs in
// their views' frames fuse like the reference-frame ones, and the output frame can be the union of
// the views, which views may overhang.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "demoViews.h"
#include "programRun.h"
#include "rawResult.h"
#include "scratchDirectory.h"
#include "views/volumeFile.h"
#include "warp/worldFrame.h"

namespace {

// The numbers of every attribute `name` in text, in order.
std::vector<std::vector<double>> matrices(const std::string& text, const std::string& name)
{
    std::vector<std::vector<double>> all;
    const std::regex attribute(" " + name + "=\"([^\"]*)\"");
    for (std::sregex_iterator m(text.begin(), text.end(), attribute), end; m != end; ++m) {
        std::istringstream words((*m)[1].str());
        std::vector<double> numbers;
        for (double v; words >> v;)
            numbers.push_back(v);
        all.push_back(numbers);
    }
    return all;
}

// The first two ```xml blocks of the section of a documentation page that starts with heading.
std::vector<std::string> documentedXmlBlocks(const std::string& page, const std::string& heading)
{
    const std::string text = readWholeFile(TARVANE_SOURCE_DIR "/docs/" + page);
    const std::size_t start = text.find(heading);
    if (start == std::string::npos)
        return {};
    const std::size_t end = text.find("\n## ", start + heading.size());
    const std::string section = text.substr(start, end - start);
    std::vector<std::string> blocks;
    const std::regex block("```xml\n([^`]*)```");
    for (std::sregex_iterator m(section.begin(), section.end(), block), stop; m != stop && blocks.size() < 2; ++m)
        blocks.push_back((*m)[1].str());
    return blocks;
}

TEST(WorldRegistrations, DocumentedExampleFusesLikeA)
{
    const std::vector<std::string> blocks = documentedXmlBlocks("user/registrations.md", "## Worked example");
    ASSERT_EQ(blocks.size(), 2u);
    const std::vector<std::vector<double>> affine = matrices(blocks[0], "affine"), A = matrices(blocks[1], "A");
    ASSERT_EQ(affine.size(), 4u);
    ASSERT_EQ(A.size(), 4u);

    scratchDirectory dir;
    demoData(dir, {"128"});
    EXPECT_EQ(matrices(readWholeFile(dir.path() + "/parameters.xml"), "A"), A) << "the documented A is the demo's";

    std::vector<worldMatrix> W(4);
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(affine[i].size(), 12u);
        std::copy(affine[i].begin(), affine[i].end(), W[i].begin());
    }
    const worldFrame frame = outputFrameFromWorld(W, std::vector<volumeExtents>(4, {128, 128, 64}), false);
    for (int i = 0; i < 4; ++i) {
        const std::array<float, 16> converted = affineFromWorldConvention(W[i], frame.origin);
        EXPECT_EQ(std::vector<double>(converted.begin(), converted.end()), A[i]) << "view " << i;
    }

    const std::string settings = "numIter=\"1\" saveAsUINT16=\"0\" prefix=\"";
    const programRun withA =
        runProgram(TARVANE_EXECUTABLE, {dir.write("a.xml", demoWithViews(dir, blocks[1], settings + "A\""))}, dir.path());
    ASSERT_EQ(withA.status, 0) << withA.out;
    const programRun withAffine = runProgram(
        TARVANE_EXECUTABLE, {dir.write("w.xml", demoWithViews(dir, blocks[0], settings + "W\""))}, dir.path());
    ASSERT_EQ(withAffine.status, 0) << withAffine.out;
    EXPECT_NE(withAffine.out.find("Output frame: 128 x 128 x 128 voxels, voxel 0 at world (0, 0, -1)\n"),
              std::string::npos)
        << withAffine.out;
    const std::string a = readWholeFile(dir.path() + "/view0.vxs_tarvane_A_iter1_lambdaTV000100.raw");
    ASSERT_FALSE(a.empty());
    EXPECT_TRUE(a == readWholeFile(dir.path() + "/view0.vxs_tarvane_W_iter1_lambdaTV000100.raw"));
}

// PSFs as the views record them, resampled by the programs: within 1 % of the largest value of the
// fusion with the PSFs the generator rotated into the reference frame itself (measured: 0.2 %).
TEST(WorldRegistrations, PsfsInTheirViewsFrameFuseLikeReferenceFramePsfs)
{
    scratchDirectory reference, measured;
    demoData(reference, {"32"});
    demoData(measured, {"32", "--psf-frame", "view"});
    std::vector<rawResult> fused;
    for (const scratchDirectory* dir : {&reference, &measured}) {
        const std::string text = std::regex_replace(readWholeFile(dir->path() + "/parameters.xml"),
                                                    std::regex("saveAsUINT16=\"1\""), "saveAsUINT16=\"0\"");
        const programRun run = runProgram(TARVANE_EXECUTABLE, {dir->write("p.xml", text)}, dir->path());
        ASSERT_EQ(run.status, 0) << run.out;
        fused.push_back(readRaw(dir->path() + "/view0.vxs_tarvane__iter40_lambdaTV000100.raw"));
    }
    EXPECT_NE(readWholeFile(measured.path() + "/parameters.xml").find("psfFrame=\"view\""), std::string::npos);
    ASSERT_EQ(fused[0].values.size(), fused[1].values.size());
    double largest = 0, difference = 0;
    for (std::size_t k = 0; k < fused[0].values.size(); ++k) {
        largest = std::max(largest, double(fused[0].values[k]));
        difference = std::max(difference, std::fabs(double(fused[0].values[k]) - fused[1].values[k]));
    }
    EXPECT_LT(difference, 0.01 * largest);
    EXPECT_GT(difference, 0.0) << "resampled, not the same PSFs";
}

TEST(WorldRegistrations, UnionFrameHoldsEveryViewAndOverhangingViewsAreCropped)
{
    scratchDirectory dir;
    demoData(dir, {"32"});
    const std::string settings = "numIter=\"2\"";

    // View 1 moved 6 voxels along x. The union holds every view's voxel cells, which reach half a
    // view voxel (up to 1 frame voxel) beyond the centres: x from view 3's -1 to view 1's 38 (centres
    // 7 ... 37), z from view 2's -2 (centres -1 ... 29) to 30.
    const std::string shifted = demoWithViews(dir, demoWorldViews(32, 6), settings);
    const programRun grown = runProgram(
        TARVANE_EXECUTABLE,
        {dir.write("union.xml", std::regex_replace(shifted, std::regex("</document>"),
                                                   "<output file=\"union.vxs\" frame=\"union\"/></document>"))},
        dir.path());
    ASSERT_EQ(grown.status, 0) << grown.out;
    EXPECT_NE(grown.out.find("Output frame: 40 x 32 x 33 voxels, voxel 0 at world (-1, 0, -2)\n"), std::string::npos)
        << grown.out;
    const tarvane::volumeInfo written = tarvane::readVolumeInfo(dir.path() + "/union.vxs");
    EXPECT_EQ(std::vector<std::uint32_t>(written.dims, written.dims + 3), (std::vector<std::uint32_t>{40, 32, 33}));

    // View 1 stored 8 planes wider along x (zeros) than the frame: cropped with affine, refused with A.
    tarvane::volumeReader reader(dir.path() + "/view1.vxs");
    tarvane::volumeInfo layout = reader.info();
    std::vector<double> values(layout.planeElements() * layout.dims[2]);
    reader.readPlanes(0, layout.dims[2], values.data());
    const std::uint32_t wide = layout.dims[0] + 8;
    std::vector<float> widened(std::size_t(wide) * layout.dims[1] * layout.dims[2], 0.0f);
    for (std::size_t row = 0; row < std::size_t(layout.dims[1]) * layout.dims[2]; ++row)
        std::copy(values.begin() + row * layout.dims[0], values.begin() + (row + 1) * layout.dims[0],
                  widened.begin() + row * wide);
    layout.dims[0] = wide;
    layout.type = tarvane::elementType::float32;
    tarvane::writeVolume(dir.path() + "/wide1.vxs", layout, widened.data());
    const auto wideView1 = [&](const std::string& text) {
        return std::regex_replace(text, std::regex("/view1\\.vxs"), "/wide1.vxs");
    };
    // Both programs: the slab program warps each slab from a box of the view, cropped the same way.
    const std::string slabSettings = settings + " blockZsize=\"24\" overlap=\"10\" guard=\"0\"";
    const std::string demoA = std::regex_replace(readWholeFile(dir.path() + "/parameters.xml"),
                                                 std::regex("<deconvolution [^>]*>"),
                                                 "<deconvolution " + slabSettings + "/>");
    for (const char* program : {TARVANE_EXECUTABLE, TARVANE_SLABS_EXECUTABLE}) {
        const programRun cropped = runProgram(
            program, {dir.write("crop.xml", wideView1(demoWithViews(dir, demoWorldViews(32, 0), slabSettings)))},
            dir.path());
        EXPECT_EQ(cropped.status, 0) << program << "\n" << cropped.out;
        const programRun refused = runProgram(program, {dir.write("cropA.xml", wideView1(demoA))}, dir.path());
        EXPECT_EQ(refused.status, 2) << program << "\n" << refused.out;
        EXPECT_NE(refused.out.find("ERROR: cannot warp view 1 into the reference frame"), std::string::npos)
            << program << "\n" << refused.out;
    }
}

}  // namespace
