// The output voxel as a user meets it: what --check says, what the run warns about and how the
// result is labelled (read back with tifffile), for a view 0 with and without a voxel size, a z
// spacing that agrees with the matrices or not, registrations in micrometres and a coarser result
// asked for with voxelSize; the refusals of voxelSize values that cannot work; and a coarser
// result against the specimen averaged over its voxels.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "demoViews.h"
#include "programRun.h"
#include "scratchDirectory.h"
#include "tifffileReader.h"
#include "views/volumeFile.h"

namespace {

// The "WARNING: " lines of a program's output, without their "WARNING: ".
std::vector<std::string> warningsOf(const std::string& out)
{
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("WARNING: ", 0) == 0)
            lines.push_back(line.substr(9));
    return lines;
}

// View 0 of the demo in dir stored again as view0.tif, stating voxelSize (x, y, z) or none.
void storeViewZeroAsTiff(const scratchDirectory& dir, const std::optional<std::array<float, 3>>& voxelSize)
{
    tarvane::volumeReader reader(dir.path() + "/view0.vxs");
    tarvane::volumeInfo layout = reader.info();
    std::vector<float> values(layout.planeElements() * layout.dims[2]);
    reader.readPlanes(0, layout.dims[2], values.data());
    layout.format = tarvane::volumeFormat::tiff;
    layout.voxelSizeStated = voxelSize.has_value();
    for (int d = 0; d < 3; ++d)
        layout.voxelSize[d] = voxelSize ? (*voxelSize)[d] : 1.0f;
    tarvane::writeVolume(dir.path() + "/view0.tif", layout, values.data());
}

// The demo's world matrices (viewX 32) with every number times scale: a world in units of
// 1 / scale of view 0's xy pixel (0.6 with pixels of 0.6 um: a world in micrometres).
std::string scaledWorldViews(double scale)
{
    std::string views = demoWorldViews(32);
    std::string scaled;
    std::size_t last = 0;
    const std::regex affine("affine=\"([^\"]*)\"");
    for (auto m = std::sregex_iterator(views.begin(), views.end(), affine); m != std::sregex_iterator(); ++m) {
        scaled += views.substr(last, static_cast<std::size_t>(m->position(1)) - last);
        std::istringstream numbers(m->str(1));
        std::string text;
        for (double v; numbers >> v;)
            text += (text.empty() ? "" : " ") + std::to_string(v * scale);
        scaled += text;
        last = static_cast<std::size_t>(m->position(1) + m->length(1));
    }
    return scaled + views.substr(last);
}

struct voxelCase {
    const char* name;
    std::optional<std::array<float, 3>> viewZeroVoxel;  // stated by view0.tif; none: it states none
    double worldScale;                                  // 0: the demo's A; else its affine times this
    std::string outputAttributes;                       // beside file="fused.tif"
    std::string checkVoxels;                            // in --check's output frame line
    std::vector<std::string> warnings;                  // the start of each, in order; no others
    std::string unit;                                   // ImageJ's unit of the result
    double voxel;                                       // its x, y and z size
    long long frameX;                                   // its x extent
};

void PrintTo(const voxelCase& c, std::ostream* os)
{
    *os << c.name;
}

class outputVoxels : public ::testing::TestWithParam<voxelCase> {};

TEST_P(outputVoxels, checkRunAndResultAgreeOnTheVoxelAndItsWarnings)
{
    const voxelCase& c = GetParam();
    scratchDirectory dir;
    demoData(dir, {"32"});
    storeViewZeroAsTiff(dir, c.viewZeroVoxel);
    std::string text = c.worldScale > 0 ? demoWithViews(dir, scaledWorldViews(c.worldScale), "numIter=\"1\"")
                                        : std::regex_replace(readWholeFile(dir.path() + "/parameters.xml"),
                                                             std::regex("<deconvolution [^>]*>"),
                                                             "<deconvolution numIter=\"1\"/>");
    text = std::regex_replace(text, std::regex("view0\\.vxs"), "view0.tif");
    text = std::regex_replace(text, std::regex("</document>"),
                              "<output file=\"fused.tif\" " + c.outputAttributes + "/></document>");
    const std::string parameters = dir.write("voxels.xml", text);

    const programRun check = runProgram(TARVANE_EXECUTABLE, {"--check", parameters}, dir.path());
    ASSERT_EQ(check.status, 0) << check.out;
    EXPECT_NE(check.out.find(c.checkVoxels), std::string::npos) << c.checkVoxels << "\n" << check.out;
    const std::vector<std::string> checked = warningsOf(check.out);
    ASSERT_EQ(checked.size(), c.warnings.size()) << check.out;
    for (std::size_t k = 0; k < checked.size(); ++k)
        EXPECT_EQ(checked[k].rfind(c.warnings[k], 0), 0u) << checked[k];

    // The run gives the check's warnings before it computes, and labels its result.
    const programRun run = runProgram(TARVANE_EXECUTABLE, {parameters}, dir.path());
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(warningsOf(run.out), checked) << run.out;
    const tifffileRead read =
        readWithTifffile(dir.path() + "/fused.tif", "m['unit'], m['spacing'], x[1] / x[0], y[1] / y[0], a.shape[2]",
                         dir.path());
    ASSERT_EQ(read.run.status, 0) << read.run.err;
    std::istringstream facts(read.run.out);
    std::string unit;
    double spacing = 0, xSize = 0, ySize = 0;
    long long frameX = 0;
    facts >> unit >> spacing >> xSize >> ySize >> frameX;
    EXPECT_EQ(unit, c.unit);
    EXPECT_NEAR(spacing, c.voxel, 1e-5 * c.voxel);
    EXPECT_NEAR(xSize, c.voxel, 1e-5 * c.voxel);
    EXPECT_NEAR(ySize, c.voxel, 1e-5 * c.voxel);
    EXPECT_EQ(frameX, c.frameX);
}

const std::string microns = " \xC2\xB5m";

INSTANTIATE_TEST_SUITE_P(
    voxelSize, outputVoxels,
    ::testing::Values(
        voxelCase{"StatedAndAgreeing", std::array<float, 3>{0.4f, 0.4f, 0.8f}, 0, "",
                  "voxels of 0.4 x 0.4 x 0.4" + microns, {}, "micron", 0.4, 32},
        voxelCase{"NoVoxelSize", std::nullopt, 0, "",
                  "voxels of 1 x 1 x 1 pixels (view 0 states no voxel size)", {}, "pixel", 1.0, 32},
        voxelCase{"ZSpacingContradictsTheZScale", std::array<float, 3>{0.4f, 0.4f, 2.0f}, 0, "",
                  "voxels of 0.4 x 0.4 x 0.4" + microns,
                  {"view 0's voxels of 0.4 x 0.4 x 2" + microns +
                   " are 5 times as deep as wide, but its matrix scales z by 2"},
                  "micron", 0.4, 32},
        voxelCase{"AffineInViewZeroPixels", std::array<float, 3>{0.4f, 0.4f, 0.8f}, 1.0, "",
                  "voxels of 0.4 x 0.4 x 0.4" + microns, {}, "micron", 0.4, 32},
        // 32 voxels of 0.6 um span 19.2 um: 20 voxels of 1 um.
        voxelCase{"AffineInMicrometres", std::array<float, 3>{0.6f, 0.6f, 1.2f}, 0.6, "",
                  "voxels of 1 x 1 x 1" + microns, {"the output voxel is 1.667 times the finest step of the views"},
                  "micron", 1.0, 20},
        voxelCase{"CoarserAsked", std::array<float, 3>{0.4f, 0.4f, 0.8f}, 0, "voxelSize=\"0.8\"",
                  "voxels of 0.8 x 0.8 x 0.8" + microns, {}, "micron", 0.8, 16},
        voxelCase{"CoarserAskedWithAffine", std::array<float, 3>{0.4f, 0.4f, 0.8f}, 1.0, "voxelSize=\"1.2\"",
                  "voxels of 1.2 x 1.2 x 1.2" + microns, {}, "micron", 1.2, 11}),
    [](const ::testing::TestParamInfo<voxelCase>& info) { return std::string(info.param.name); });

TEST(voxelSize, settingsThatCannotWorkAreRefusedWithOneLine)
{
    scratchDirectory dir;
    demoData(dir, {"32"});
    storeViewZeroAsTiff(dir, std::nullopt);
    const std::string demo = readWholeFile(dir.path() + "/parameters.xml");
    const struct {
        const char* voxelSize;
        bool viewZeroStatesNone;
        std::string line;
    } cases[] = {
        {"0", false, "ERROR: output attribute voxelSize must be a finite number of micrometres above 0: '0'"},
        {"-2", false, "ERROR: output attribute voxelSize must be a finite number of micrometres above 0: '-2'"},
        {"nan", false, "ERROR: output attribute voxelSize holds no number: 'nan'"},
        {"1e60", false, "ERROR: output attribute voxelSize must be a finite number of micrometres above 0: '1e60'"},
        {"2um", false, "ERROR: output attribute voxelSize holds no number: '2um'"},
        {"0.5", false, "ERROR: output voxelSize 0.5 is finer than the output frame's own voxel of 1" + microns +
                           "; give a coarser one, or none"},
        {"2", true, "ERROR: output voxelSize 2 needs view 0's voxel size in micrometres, which its file does not "
                    "state"},
    };
    for (const auto& c : cases) {
        std::string text = std::regex_replace(demo, std::regex("</document>"),
                                              std::string("<output voxelSize=\"") + c.voxelSize + "\"/></document>");
        if (c.viewZeroStatesNone)
            text = std::regex_replace(text, std::regex("view0\\.vxs"), "view0.tif");
        const programRun run = runProgram(TARVANE_EXECUTABLE, {dir.write("refused.xml", text)}, dir.path());
        EXPECT_EQ(run.status, 255) << c.voxelSize << "\n" << run.out;
        EXPECT_EQ(countOccurrences(run.out, "ERROR: "), 1u) << run.out;
        EXPECT_NE(run.out.find(c.line + "\n"), std::string::npos) << c.line << "\n" << run.out;
    }
}

// Pearson correlation of two volumes of the same size.
double correlation(const std::vector<double>& a, const std::vector<double>& b)
{
    double ma = 0, mb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        ma += a[i];
        mb += b[i];
    }
    ma /= double(a.size());
    mb /= double(b.size());
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        ab += (a[i] - ma) * (b[i] - mb);
        aa += (a[i] - ma) * (a[i] - ma);
        bb += (b[i] - mb) * (b[i] - mb);
    }
    return ab / std::sqrt(aa * bb);
}

// The mean over blocks of 2 x 2 x 2 voxels of a volume of even extents n x n x n, x fastest.
std::vector<double> halved(const std::vector<double>& v, std::int64_t n)
{
    const std::int64_t h = n / 2;
    std::vector<double> out(static_cast<std::size_t>(h * h * h), 0.0);
    for (std::int64_t z = 0; z < n; ++z)
        for (std::int64_t y = 0; y < n; ++y)
            for (std::int64_t x = 0; x < n; ++x)
                out[static_cast<std::size_t>(x / 2 + h * (y / 2 + h * (z / 2)))] +=
                    v[static_cast<std::size_t>(x + n * (y + n * z))] / 8.0;
    return out;
}

std::vector<double> readVolume(const std::string& path)
{
    tarvane::volumeReader reader(path);
    std::vector<double> values(reader.info().planeElements() * reader.info().dims[2]);
    reader.readPlanes(0, reader.info().dims[2], values.data());
    return values;
}

// Voxels of 2 um from views of 1 x 1 x 2 um: the specimen averaged over each voxel of 2 x 2 x 2 um
// is what the coarser result must show, as sharp as the full result averaged the same way, and
// on the same voxels (one voxel off, it does not look like it at all).
TEST(voxelSize, aCoarserResultShowsTheSpecimenAveragedOverItsVoxels)
{
    constexpr std::int64_t n = 64;
    scratchDirectory dir;
    demoData(dir, {std::to_string(n)});
    const std::string demo = std::regex_replace(readWholeFile(dir.path() + "/parameters.xml"),
                                                std::regex("<deconvolution [^>]*>"), "<deconvolution numIter=\"10\"/>");
    const auto fused = [&](const std::string& program, const std::string& output, const std::string& settings) {
        std::string text = std::regex_replace(demo, std::regex("</document>"), output + "</document>");
        text = std::regex_replace(text, std::regex("numIter="), settings + "numIter=");
        const programRun run = runProgram(program, {dir.write("fuse.xml", text)}, dir.path());
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(countOccurrences(run.out, "WARNING: "), 0u) << run.out;
    };
    fused(TARVANE_EXECUTABLE, "<output file=\"full.tif\"/>", "");
    fused(TARVANE_EXECUTABLE, "<output file=\"coarse.tif\" voxelSize=\"2\"/>", "");
    fused(TARVANE_SLABS_EXECUTABLE, "<output file=\"coarse_slabs.vxs\" voxelSize=\"2\"/>", "blockZsize=\"32\" ");

    const std::vector<double> truth = halved(readVolume(dir.path() + "/groundTruth.vxs"), n);
    const std::vector<double> full = halved(readVolume(dir.path() + "/full.tif"), n);
    const std::vector<double> coarse = readVolume(dir.path() + "/coarse.tif");
    ASSERT_EQ(coarse.size(), truth.size());
    const double fullAgreement = correlation(full, truth), coarseAgreement = correlation(coarse, truth);
    EXPECT_GT(coarseAgreement, 0.9);
    EXPECT_GT(coarseAgreement, fullAgreement - 0.01) << fullAgreement;
    std::vector<double> shifted(coarse.size());
    for (std::size_t i = 0; i < coarse.size(); ++i)
        shifted[i] = coarse[(i + 1) % coarse.size()];
    EXPECT_LT(correlation(shifted, truth), 0.7);
    // tarvane_slabs plans the same frame and PSFs.
    EXPECT_GT(correlation(readVolume(dir.path() + "/coarse_slabs.vxs"), coarse), 0.999);
}

}  // namespace
