// TIFF stacks as ImageJ itself opens them: every writer's layouts (float32 and uint16 results,
// zlib, the one-directory layout of stacks past classic TIFF offsets, tried on a small stack) are
// opened by the distribution's ImageJ, headless under xvfb-run, and its extents, voxel size, value
// calibration and per-plane statistics compared with the values written. Every plane has its own
// values, so a plane read from shifted bytes shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "programRun.h"
#include "scratchDirectory.h"
#include "views/volumeFile.h"
#include "views/volumeFileFormats.h"

namespace {

using tarvane::elementType;

constexpr std::uint32_t nx = 37, ny = 23, nz = 9;
constexpr std::uint64_t planeSize = std::uint64_t(nx) * ny;

// Values that fit the element type exactly, a different run in every plane.
std::vector<float> stackValues(elementType type)
{
    std::vector<float> values(planeSize * nz);
    for (std::uint32_t z = 0; z < nz; ++z)
        for (std::uint64_t i = 0; i < planeSize; ++i) {
            const double step = double((i * 7 + z * 101) % 997);
            values[z * planeSize + i] = static_cast<float>(type == elementType::uint16 ? step * 60 + z : step * 0.375 - 50);
        }
    return values;
}

struct imagejCase {
    const char* name;
    elementType type;
    tarvane::volumeCompression compression;
    std::optional<tarvane::linearScaling> scaling;
    bool onePageLayout;  // a classic-offset limit of two planes, so the stack takes the large-file layout
};

// What ImageJ printed for one file.
struct imagejView {
    std::string size, voxel;
    double calibrated0 = NAN, calibrated1 = NAN;
    std::array<double, 3> origin{NAN, NAN, NAN};  // voxel 0's calibrated position
    std::vector<std::array<double, 3>> planes;  // mean, min, max
};

std::vector<imagejView> openWithImageJ(const std::vector<std::string>& files, const std::string& dir)
{
    std::string argument;
    for (const std::string& f : files)
        argument += (argument.empty() ? "" : ";") + f;
    const programRun run = runProgram(XVFB_RUN, {"-a", JAVA, "-Xmx512m", "-cp", IMAGEJ_JAR, "ij.ImageJ", "-batch",
                                                 IMAGEJ_MACRO, argument},
                                      dir);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    std::vector<imagejView> views;
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "file") {
            views.emplace_back();
            continue;
        }
        if (views.empty())
            continue;
        imagejView& v = views.back();
        const std::string rest = line.substr(std::min(line.size(), key.size() + 1));
        if (key == "size")
            v.size = rest;
        else if (key == "voxel")
            v.voxel = rest;
        else if (key == "calibration")
            words >> v.calibrated0 >> v.calibrated1;
        else if (key == "origin")
            words >> v.origin[0] >> v.origin[1] >> v.origin[2];
        else if (key == "plane") {
            int z = 0;
            std::array<double, 3> s{};
            words >> z >> s[0] >> s[1] >> s[2];
            v.planes.push_back(s);
        }
    }
    EXPECT_EQ(views.size(), files.size()) << run.out << run.err;
    return views;
}

// Voxel 0's place in the world, in voxels.
constexpr double worldOrigin[3] = {0.0, 2.0, -1.0};

void writeStack(const std::string& path, const imagejCase& c, const std::vector<float>& values)
{
    tarvane::volumeInfo layout;
    layout.type = c.type;
    layout.dims[0] = nx;
    layout.dims[1] = ny;
    layout.dims[2] = nz;
    layout.voxelSize[0] = 0.25f;
    layout.voxelSize[1] = 0.25f;
    layout.voxelSize[2] = 1.5f;
    layout.voxelSizeStated = true;
    for (int d = 0; d < 3; ++d)
        layout.worldOrigin[d] = worldOrigin[d];
    if (!c.onePageLayout) {
        // Two plane ranges, as the result writer streams them.
        tarvane::volumeWriter writer(path, layout, c.compression, c.scaling);
        writer.writePlanes(values.data(), 4);
        writer.writePlanes(values.data() + 4 * planeSize, nz - 4);
        writer.finish();
        return;
    }
    const std::uint64_t planeBytes = planeSize * tarvane::bytesPerElement(c.type);
    auto writer = tarvane::createTiffWriter(path, layout, c.compression, c.scaling, 2 * planeBytes);
    for (std::uint32_t z = 0; z < nz; ++z) {
        unsigned char* room = writer->planeRoom(1);
        for (std::uint64_t i = 0; i < planeSize; ++i) {
            const float v = values[z * planeSize + i];
            if (c.type == elementType::uint16) {
                const auto stored = static_cast<std::uint16_t>(v);
                std::memcpy(room + 2 * i, &stored, 2);
            } else {
                std::memcpy(room + 4 * i, &v, 4);
            }
        }
        writer->storePlanes(1);
    }
    writer->finish();
}

void PrintTo(const imagejCase& c, std::ostream* os)
{
    *os << c.name;
}

class imagejReads : public ::testing::TestWithParam<imagejCase> {};

TEST_P(imagejReads, everyPlaneWithItsVoxelSizeAndCalibration)
{
    const imagejCase& c = GetParam();
    scratchDirectory dir;
    const std::string path = dir.path() + "/stack.tif";
    const std::vector<float> values = stackValues(c.type);
    writeStack(path, c, values);

    const std::vector<imagejView> views = openWithImageJ({path}, dir.path());
    ASSERT_EQ(views.size(), 1u);
    const imagejView& v = views[0];
    EXPECT_EQ(v.size, std::to_string(nx) + " " + std::to_string(ny) + " " + std::to_string(nz) + " " +
                          (c.type == elementType::uint16 ? "16" : "32"));
    EXPECT_EQ(v.voxel, "0.250000 0.250000 1.500000 microns");
    // ImageJ's calibration function: identity without a scaling, Imin + s * (Imax - Imin) / scale with one.
    const double c0 = c.scaling ? c.scaling->Imin : 0.0;
    const double c1 = c.scaling ? double(c.scaling->Imax - c.scaling->Imin) / c.scaling->scale : 1.0;
    EXPECT_NEAR(v.calibrated0, c0, 1e-5);
    EXPECT_NEAR(v.calibrated1, c0 + c1, 1e-5);
    const double voxelSize[3] = {0.25, 0.25, 1.5};
    for (int d = 0; d < 3; ++d)
        EXPECT_NEAR(v.origin[d], worldOrigin[d] * voxelSize[d], 1e-6) << "axis " << d;

    ASSERT_EQ(v.planes.size(), nz);
    for (std::uint32_t z = 0; z < nz; ++z) {
        const float* plane = values.data() + z * planeSize;
        double sum = 0;
        for (std::uint64_t i = 0; i < planeSize; ++i)
            sum += plane[i];
        const auto [lowest, highest] = std::minmax_element(plane, plane + planeSize);
        EXPECT_NEAR(v.planes[z][0], sum / planeSize, 1e-5) << "plane " << z;
        EXPECT_NEAR(v.planes[z][1], *lowest, 1e-5) << "plane " << z;
        EXPECT_NEAR(v.planes[z][2], *highest, 1e-5) << "plane " << z;
    }

    if (c.onePageLayout) {
        // The same file through this system's reader, which opens the layout whole.
        tarvane::volumeReader reader(path);
        ASSERT_EQ(reader.info().dims[2], nz);
        std::vector<float> read(values.size());
        reader.readPlanes(0, nz, read.data());
        EXPECT_TRUE(read == values);
    }
}

const tarvane::linearScaling resultScaling{16384.0f, -2.5f, 811.5f};

INSTANTIATE_TEST_SUITE_P(
    imagej, imagejReads,
    ::testing::Values(imagejCase{"float32", elementType::float32, tarvane::volumeCompression::none, std::nullopt, false},
                      imagejCase{"uint16_scaled", elementType::uint16, tarvane::volumeCompression::none,
                                 resultScaling, false},
                      imagejCase{"float32_zlib", elementType::float32, tarvane::volumeCompression::zlib,
                                 std::nullopt, false},
                      imagejCase{"uint16_zlib", elementType::uint16, tarvane::volumeCompression::zlib,
                                 resultScaling, false},
                      imagejCase{"float32_large_layout", elementType::float32, tarvane::volumeCompression::none,
                                 std::nullopt, true},
                      imagejCase{"uint16_large_layout", elementType::uint16, tarvane::volumeCompression::none,
                                 resultScaling, true}),
    [](const ::testing::TestParamInfo<imagejCase>& info) { return std::string(info.param.name); });

}  // namespace
