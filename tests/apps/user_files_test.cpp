// The drivers on the files users bring: views and PSFs in TIFF or with other element types fuse
// exactly like the vxs originals, relative names are found beside the parameter file, and the
// output element writes the output frame with its voxel size, read back by an independent reader
// (Python's tifffile) or the vxs library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "programRun.h"
#include "rawResult.h"
#include "scratchDirectory.h"
#include "tifffileReader.h"
#include "views/volumeFile.h"
#include "vxs_imageIO.h"

namespace {

using tarvane::elementType;

// Demo views of 34 x 20 x 17: the output frame 34 x 20 x 34, which the default result pads to
// FFT-friendly extents (34 to 36) along the dimensions other than the partition dimension.
constexpr std::uint32_t frameX = 34, frameY = 20, frameZ = 34;

// The demo dataset in dir, and its parameter file text with the deconvolution settings given.
std::string demoParameterText(const scratchDirectory& dir, const std::string& settings)
{
    const programRun data = runProgram(DEMO_DATA_EXECUTABLE, {dir.path(), "34", "20"}, dir.path());
    EXPECT_EQ(data.status, 0) << data.out;
    return std::regex_replace(readWholeFile(dir.path() + "/parameters.xml"), std::regex("<deconvolution [^>]*>"),
                              "<deconvolution numIter=\"2\" " + settings + "/>");
}

// The volume of file `from` stored again as `to` (format by its name) with another element type
// and, when given, another voxel size.
void storeAgain(const std::string& from, const std::string& to, elementType type,
                const std::vector<float>& voxelSize = {})
{
    tarvane::volumeReader reader(from);
    tarvane::volumeInfo layout = reader.info();
    std::vector<double> values(layout.planeElements() * layout.dims[2]);
    reader.readPlanes(0, layout.dims[2], values.data());
    layout.format = tarvane::outputFormatOf(to);
    layout.type = type;
    std::copy(voxelSize.begin(), voxelSize.end(), layout.voxelSize);
    layout.voxelSizeStated = layout.voxelSizeStated || !voxelSize.empty();
    tarvane::writeVolume(to, layout, std::vector<float>(values.begin(), values.end()).data());
}

// Parameter file text whose view (and, with psfsToo, PSF) files are replaced by relative names
// "<kind><i><suffix>".
std::string withRelativeFiles(const std::string& text, const scratchDirectory& dir, const std::string& suffix,
                              bool psfsToo)
{
    std::string replaced =
        std::regex_replace(text, std::regex(dir.path() + "/view([0-9])\\.vxs"), "view$1" + suffix);
    if (psfsToo)
        replaced = std::regex_replace(replaced, std::regex(dir.path() + "/psf([0-9])\\.vxs"), "psf$1" + suffix);
    return replaced;
}

std::string withOutput(const std::string& text, const std::string& outputElement)
{
    return std::regex_replace(text, std::regex("</document>"), outputElement + "\n</document>");
}

// Runs tarvane from a folder of its own (not the parameter file's) on the text saved as name.
programRun fuseFromElsewhere(const scratchDirectory& dir, const std::string& name, const std::string& text,
                             const char* program = TARVANE_EXECUTABLE)
{
    const std::string params = dir.write(name, text);
    std::filesystem::create_directories(dir.path() + "/elsewhere");
    return runProgram(program, {params}, dir.path() + "/elsewhere");
}

TEST(userFiles, viewsInOtherFilesAndTypesFuseBitForBitLikeTheVxsOriginals)
{
    scratchDirectory dir;
    const std::string text = demoParameterText(dir, "saveAsUINT16=\"0\"");
    const programRun original = runProgram(TARVANE_EXECUTABLE, {dir.write("vxs.xml", text)}, dir.path());
    ASSERT_EQ(original.status, 0) << original.out;
    const rawResult expected = readRaw(dir.path() + "/view0.vxs_tarvane__iter2_lambdaTV000100.raw");

    const struct {
        std::string suffix;
        elementType viewType;
        bool psfsToo;
    } variants[] = {
        {".tif", elementType::uint16, true},  // views and PSFs (float32) as TIFF stacks
        {"_int32.vxs", elementType::int32, false},
        {"_uint32.vxs", elementType::uint32, false},
    };
    for (const auto& v : variants) {
        for (int i = 0; i < 4; ++i) {
            const std::string n = std::to_string(i);
            storeAgain(dir.path() + "/view" + n + ".vxs", dir.path() + "/view" + n + v.suffix, v.viewType);
            if (v.psfsToo)
                storeAgain(dir.path() + "/psf" + n + ".vxs", dir.path() + "/psf" + n + v.suffix, elementType::float32);
        }
        const programRun run =
            fuseFromElsewhere(dir, "variant.xml", withRelativeFiles(text, dir, v.suffix, v.psfsToo));
        ASSERT_EQ(run.status, 0) << v.suffix << "\n" << run.out;
        // Found beside the parameter file, and said so.
        EXPECT_NE(run.out.find("Reading view 3 from " + dir.path() + "/view3" + v.suffix + "\n"), std::string::npos)
            << run.out;
        const rawResult fused = readRaw(dir.path() + "/view0" + v.suffix + "_tarvane__iter2_lambdaTV000100.raw");
        ASSERT_EQ(fused.values.size(), expected.values.size()) << v.suffix;
        EXPECT_EQ(std::memcmp(fused.values.data(), expected.values.data(), expected.values.size() * sizeof(float)), 0)
            << v.suffix;
    }
}

TEST(userFiles, outputElementWritesTheOutputFrameWithItsVoxelSize)
{
    scratchDirectory dir;
    const std::string text = demoParameterText(dir, "saveAsUINT16=\"0\"");
    ASSERT_EQ(runProgram(TARVANE_EXECUTABLE, {dir.write("vxs.xml", text)}, dir.path()).status, 0);
    const rawResult fused = readRaw(dir.path() + "/view0.vxs_tarvane__iter2_lambdaTV000100.raw");
    ASSERT_GT(fused.values.size(), std::size_t(frameX) * frameY * frameZ);  // the default result is padded

    // View 0 with a voxel size of 0.4 x 0.5 x 1.6: the output frame has view 0's x and y spacing, and
    // its z that of x, as the matrices' z scale makes it (1.6 / 0.4 contradicts their 2: warned).
    storeAgain(dir.path() + "/view0.vxs", dir.path() + "/view0.tif", elementType::uint16, {0.4f, 0.5f, 1.6f});
    const std::string views = withRelativeFiles(text, dir, ".vxs", false);
    const std::string withTiffView0 = std::regex_replace(views, std::regex("view0\\.vxs"), "view0.tif");
    std::filesystem::create_directories(dir.path() + "/results");

    // float32: the result's values in the frame; uint16: (v - Imin) * 16384 / (Imax - Imin) over the
    // frame's range, truncated, with ImageJ's straight-line calibration back to the values.
    for (const char* type : {"float32", "uint16"}) {
        const programRun run = fuseFromElsewhere(
            dir, "out.xml",
            withOutput(withTiffView0, std::string("<OUTPUT FILE=\"results/fused.tif\" type=\"") + type + "\"/>"));
        ASSERT_EQ(run.status, 0) << run.out;
        const std::string tiff = dir.path() + "/results/fused.tif";
        EXPECT_NE(run.out.find("Writing result to " + tiff + "\n"), std::string::npos) << run.out;
        EXPECT_FALSE(std::filesystem::exists(dir.path() + "/view0.tif_tarvane__iter2_lambdaTV000100.raw"));

        // shape dtype spacing xsize ysize c0 c1 (c0 and c1: ImageJ's value calibration, "-" for none)
        const tifffileRead read = readWithTifffile(
            tiff, "a.shape, a.dtype, '%g %g %g' % (m['spacing'], x[1] / x[0], y[1] / y[0]), m.get('c0', '-'), "
                  "m.get('c1', '-')",
            dir.path());
        ASSERT_EQ(read.run.status, 0) << read.run.out << read.run.err;
        std::istringstream facts(read.run.out);
        std::string shape, dtype, c0, c1;
        double spacing = 0, xSize = 0, ySize = 0;
        std::getline(facts, shape, ')');
        facts >> dtype >> spacing >> xSize >> ySize >> c0 >> c1;
        EXPECT_EQ(shape, "(34, 20, 34");
        EXPECT_EQ(dtype, type);
        EXPECT_NEAR(spacing, 0.4, 1e-6);
        EXPECT_NEAR(xSize, 0.4, 1e-6);
        EXPECT_NEAR(ySize, 0.5, 1e-6);

        const std::vector<double>& values = read.values;
        ASSERT_EQ(values.size(), std::size_t(frameX) * frameY * frameZ);
        double lo = INFINITY, hi = -INFINITY;
        for (std::uint32_t z = 0; z < frameZ; ++z)
            for (std::uint32_t y = 0; y < frameY; ++y)
                for (std::uint32_t x = 0; x < frameX; ++x) {
                    lo = std::min(lo, double(fused.at(x, y, z)));
                    hi = std::max(hi, double(fused.at(x, y, z)));
                }
        if (std::string(type) == "uint16") {
            EXPECT_NEAR(std::stod(c0), lo, 1e-4 * std::fabs(lo));
            EXPECT_NEAR(std::stod(c1), (hi - lo) / 16384, 1e-6 * (hi - lo) / 16384);
        } else {
            EXPECT_EQ(c0, "-");
        }
        for (std::uint32_t z = 0; z < frameZ; ++z)
            for (std::uint32_t y = 0; y < frameY; ++y)
                for (std::uint32_t x = 0; x < frameX; ++x) {
                    const double v = fused.at(x, y, z), got = values[x + frameX * (y + frameY * z)];
                    if (std::string(type) == "float32")
                        ASSERT_EQ(got, v) << x << " " << y << " " << z;
                    else  // within a rounding of single precision of the truncated scaled value
                        ASSERT_NEAR(got, std::floor((v - lo) * 16384 / (hi - lo)), 1.0) << x << " " << y << " " << z;
                }
    }
}

// The slab driver writes the same frame through the output element: a vxs file of 16-bit values
// with the scaling in its metadata and the voxel size in its header, and values that convert back
// to within one 16-bit step of its own default result.
TEST(userFiles, slabDriverWritesTheOutputFrameToVxs)
{
    scratchDirectory dir;
    const std::string text = demoParameterText(dir, "blockZsize=\"24\" overlap=\"10\" guard=\"0\"");
    ASSERT_EQ(runProgram(TARVANE_SLABS_EXECUTABLE, {dir.write("vxs.xml", text)}, dir.path()).status, 0);
    const programRun run =
        fuseFromElsewhere(dir, "out.xml", withOutput(text, "<output file=\"fused.vxs\" type=\"uint16\"/>"),
                          TARVANE_SLABS_EXECUTABLE);
    ASSERT_EQ(run.status, 0) << run.out;

    struct scaled {
        std::uint32_t dims[3];
        float voxelSize[3];
        double Imin, step;
        std::vector<std::uint16_t> stored;
        double value(std::uint32_t x, std::uint32_t y, std::uint32_t z) const
        {
            return Imin + step * stored[x + dims[0] * (y + dims[1] * z)];
        }
    };
    auto read = [](const std::string& path) {
        vxs_imageIO io(path);
        EXPECT_EQ(io.header.readHeader(path), 0) << path;
        EXPECT_EQ(io.header.dataType, 1) << path;
        scaled s;
        for (int d = 0; d < 3; ++d) {
            s.dims[d] = io.header.dims[d];
            s.voxelSize[d] = io.header.voxelSize[d];
        }
        double scale = 0, Imax = 0;
        EXPECT_EQ(std::sscanf(io.header.metadata, "scale=%lf;Imin=%lf;Imax=%lf", &scale, &s.Imin, &Imax), 3);
        s.step = (Imax - s.Imin) / scale;
        vxs_ROI roi;
        roi.setFullImage(io.header.dims);
        s.stored.resize(roi.numberOfElements());
        EXPECT_EQ(io.readImage(s.stored.data(), roi, 1), 0);
        return s;
    };
    const scaled byDefault = read(dir.path() + "/view0.vxs_tarvane__iter2_lambdaTV000100.vxs");
    const scaled output = read(dir.path() + "/fused.vxs");
    EXPECT_EQ(output.dims[0], frameX);
    EXPECT_EQ(output.dims[1], frameY);
    EXPECT_EQ(output.dims[2], frameZ);
    EXPECT_GT(byDefault.stored.size(), output.stored.size());
    // The demo views are 1 x 1 x 2 voxels, the reference frame's z scale 2.
    EXPECT_EQ(std::vector<float>(output.voxelSize, output.voxelSize + 3), (std::vector<float>{1, 1, 1}));
    for (std::uint32_t z = 0; z < frameZ; ++z)
        for (std::uint32_t y = 0; y < frameY; ++y)
            for (std::uint32_t x = 0; x < frameX; ++x)
                ASSERT_NEAR(output.value(x, y, z), byDefault.value(x, y, z), output.step + byDefault.step)
                    << x << " " << y << " " << z;
}

}  // namespace
