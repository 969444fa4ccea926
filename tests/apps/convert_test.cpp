// tarvane_convert run as a program: vxs -> TIFF -> vxs gives back the input's elements and voxel
// size; the output type and codec asked for; usage, unknown options and unreadable inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "programRun.h"
#include "scratchDirectory.h"
#include "vxs_imageIO.h"

namespace {

// Builds volumes of known elements in memory, writes them as vxs into a scratch folder, runs the
// converter there and checks its exit status, printed text and output files. bytesOf makes the raw
// elements, convert starts the program, and readVxs decodes a result through the vxs library. The
// tests share just the constants below and each has its own scratch folder, so their order does
// not matter.
const std::uint32_t dims[5] = {33, 20, 7, 1, 1};
const float voxelSize[5] = {0.3f, 0.35f, 1.25f, 1.0f, 1.0f};
// Must equal the product of dims (4620): bytesOf sizes its buffer from this, while the header
// written takes its extents from dims.
constexpr std::uint64_t elements = 33 * 20 * 7;

programRun convert(const scratchDirectory& dir, const std::vector<std::string>& args)
{
    return runProgram(TARVANE_CONVERT_EXECUTABLE, args, dir.path());
}

struct vxsVolume {
    vxs_image_header header;
    std::vector<unsigned char> bytes;
};

// The header comes first, since it sizes the buffer and bounds the region. Failures are recorded
// with EXPECT because ASSERT cannot be used in a function returning a value, so a volume is
// returned even then.
vxsVolume readVxs(const std::string& path)
{
    vxsVolume v;
    vxs_imageIO io(path);
    EXPECT_EQ(io.header.readHeader(path), 0);
    v.bytes.resize(io.header.imageSizeInBytes());
    vxs_ROI roi;
    roi.setFullImage(io.header.dims);
    EXPECT_EQ(io.readImage(v.bytes.data(), roi, 2), 0);
    v.header = io.header;
    return v;
}

// T must match the dataType given to the header: uint16 goes with 1, float with 8.
template <class T>
std::vector<unsigned char> bytesOf(double (*value)(std::uint64_t))
{
    std::vector<unsigned char> bytes(elements * sizeof(T));
    for (std::uint64_t i = 0; i < elements; ++i) {
        const T v = static_cast<T>(value(i));
        std::memcpy(&bytes[i * sizeof(T)], &v, sizeof(T));
    }
    return bytes;
}

struct roundTrip {
    const char* name;
    std::int32_t dataType;
    std::vector<unsigned char> bytes;
};

class convertRoundTrips : public ::testing::TestWithParam<roundTrip> {};

TEST_P(convertRoundTrips, vxsThroughTiffBackToVxsKeepsElementsAndVoxelSize)
{
    scratchDirectory dir;
    {
        // The inner scope destroys the writer before the converter opens the file.
        vxs_imageIO io(dir.path() + "/in.vxs");
        io.header.setFields(dims, GetParam().dataType, voxelSize, nullptr, 1, nullptr, 2);
        ASSERT_EQ(io.writeImage(GetParam().bytes.data(), 2), 0);
    }
    const programRun toTiff = convert(dir, {"in.vxs", "mid.tif"});
    ASSERT_EQ(toTiff.status, 0) << toTiff.out;
    EXPECT_EQ(toTiff.out.find('\r'), std::string::npos) << "progress shows on a terminal only";
    const programRun back = convert(dir, {"mid.tif", "out.vxs"});
    ASSERT_EQ(back.status, 0) << back.out;

    const vxsVolume out = readVxs(dir.path() + "/out.vxs");
    EXPECT_EQ(out.header.dataType, GetParam().dataType);
    EXPECT_EQ(out.header.compressionType, 1);
    for (int d = 0; d < 5; ++d) {
        EXPECT_EQ(out.header.dims[d], dims[d]);
        // The tolerance is relative, about ten float steps, so 1.25 may be off by 1.25e-6.
        EXPECT_NEAR(out.header.voxelSize[d], voxelSize[d], 1e-6f * voxelSize[d]) << "dimension " << d;
    }
    EXPECT_TRUE(out.bytes == GetParam().bytes);
}

// 977 is odd, so i * 977 modulo 65536 gives 4620 distinct values and a misplaced element shows;
// the first wrap is at i = 68 (66436 becomes 900). Floats near 1e6 lie 0.0625 apart, so i = 0 to 2
// all store 1000000 and i = 3 stores 999999.9375.
INSTANTIATE_TEST_SUITE_P(
    convert, convertRoundTrips,
    ::testing::Values(
        roundTrip{"uint16", 1, bytesOf<std::uint16_t>([](std::uint64_t i) { return double((i * 977) % 65536); })},
        roundTrip{"float32", 8, bytesOf<float>([](std::uint64_t i) { return double(i % 101) * -0.013 + 1e6; })}),
    [](const ::testing::TestParamInfo<roundTrip>& info) { return std::string(info.param.name); });

TEST(convert, writesTheTypeAndCodecAsked)
{
    scratchDirectory dir;
    {
        vxs_imageIO io(dir.path() + "/in.vxs");
        io.header.setFields(dims, 8, voxelSize, nullptr, 0, nullptr, 2);
        const auto bytes = bytesOf<float>([](std::uint64_t i) { return double(i % 300) - 20.4; });
        ASSERT_EQ(io.writeImage(bytes.data(), 2), 0);
    }
    // Options stand before and between the file names, so both places must be accepted.
    const programRun run = convert(dir, {"--type", "uint8", "in.vxs", "--codec", "zlib", "out.vxs"});
    ASSERT_EQ(run.status, 0) << run.out;
    const vxsVolume out = readVxs(dir.path() + "/out.vxs");
    EXPECT_EQ(out.header.dataType, 0);
    EXPECT_EQ(out.header.compressionType, 2);
    // For example, i = 21 holds 0.6 and must give 1, where truncation would give 0; i = 0 clamps
    // up to 0, and i = 276 rounds to 256 and clamps to 255.
    for (std::uint64_t i = 0; i < elements; ++i) {
        // x - 20.4 rounds to x - 20, then clamps to the uint8 range.
        ASSERT_EQ(out.bytes[i], std::clamp(double(i % 300) - 20.0, 0.0, 255.0)) << "element " << i;
    }
}

TEST(convert, helpAndVersionEndWithZero)
{
    scratchDirectory dir;
    const programRun help = convert(dir, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: tarvane_convert <in> <out>", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("Exit status"), std::string::npos);
    const programRun version = convert(dir, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("tarvane_convert ", 0), 0u) << version.out;
}

TEST(convert, wrongArgumentsAreRefusedWithTheUsage)
{
    scratchDirectory dir;
    // None of the named files exists, so the refusal has to come from the arguments alone.
    const std::vector<std::vector<std::string>> calls = {
        {}, {"in.vxs"}, {"a.vxs", "b.tif", "c.tif"}, {"-x", "a.vxs", "b.tif"}, {"a.vxs", "b.tif", "--fast"},
        {"a.vxs", "b.tif", "--type", "half"}, {"a.vxs", "b.tif", "--codec"}};
    for (const auto& args : calls) {
        const programRun run = convert(dir, args);
        EXPECT_EQ(run.status, 255) << ::testing::PrintToString(args);
        EXPECT_NE(run.out.find("Usage: tarvane_convert"), std::string::npos) << run.out;
    }
}

TEST(convert, anInputOfNeitherFormatEndsWithStatus2)
{
    scratchDirectory dir;
    // The .tif name does not help: the content decides the format.
    dir.write("notes.tif", "not an image\n");
    const programRun run = convert(dir, {"notes.tif", "out.vxs"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "ERROR: notes.tif is neither a vxs nor a TIFF file\n");
}

}  // namespace
