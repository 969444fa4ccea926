#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pipeline/multiGPUblockController.h"
#include "views/resultOutput.h"
#include "vxs_imageIO.h"

namespace {

namespace fs = std::filesystem;

class ResultOutput : public testing::Test {
protected:
    void SetUp() override
    {
        dir = fs::path(TARVANE_BINARY_DIR) / "test_output" /
              testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    fs::path dir;
};

// Reads a 16-bit vxs file back: values and metadata text.
std::vector<std::uint16_t> readUINT16(const std::string& name, std::string& metadata)
{
    vxs_imageIO io(name);
    EXPECT_EQ(io.header.readHeader(name), 0);
    EXPECT_EQ(io.header.dataType, 1);
    vxs_ROI roi;
    roi.setFullImage(io.header.dims);
    std::vector<std::uint16_t> values(roi.numberOfElements());
    EXPECT_EQ(io.readImage(values.data(), roi, 2), 0);
    metadata.assign(io.header.metadata, strnlen(io.header.metadata, sizeof(io.header.metadata)));
    return values;
}

TEST_F(ResultOutput, UINT16ScalesFromTheVolumeRangeAndRecordsIt)
{
    const std::uint32_t dims[3] = {3, 2, 2};
    // 598.25 lies at exactly half of the range: 601.75 * 16384 / 1203.5 = 8192.
    const std::vector<float> data = {598.25f, -3.5f, 1200.0f, 0.0f, 100.0f, 1199.9f,
                                     -3.4f,   2.0f,  3.0f,    4.0f, 5.0f,   6.0f};
    const std::string name = (dir / "result.vxs").string();
    ASSERT_EQ(writeVolumeUINT16(name, data.data(), dims, 16384.0f), 0);
    std::string metadata;
    const std::vector<std::uint16_t> stored = readUINT16(name, metadata);
    EXPECT_EQ(metadata, "scale=16384.00000000;Imin=-3.50000000;Imax=1200.00000000");
    ASSERT_EQ(stored.size(), data.size());
    EXPECT_EQ(stored[0], 8192);
    EXPECT_EQ(stored[1], 0);
    EXPECT_EQ(stored[2], 16384);
    // Every value converts back to within one step of the scale.
    for (std::size_t i = 0; i < data.size(); ++i)
        EXPECT_NEAR(-3.5 + stored[i] * 1203.5 / 16384.0, data[i], 1203.5 / 16384.0) << "index " << i;
}

TEST_F(ResultOutput, ConstantVolumeIsStoredAsZeros)
{
    const std::uint32_t dims[3] = {5, 4, 3};
    const std::vector<float> data(60, 7.25f);
    const std::string name = (dir / "constant.vxs").string();
    ASSERT_EQ(writeVolumeUINT16(name, data.data(), dims, 16384.0f), 0);
    std::string metadata;
    EXPECT_EQ(readUINT16(name, metadata), std::vector<std::uint16_t>(60, 0));
    EXPECT_EQ(metadata, "scale=16384.00000000;Imin=7.25000000;Imax=7.25000000");
}

TEST_F(ResultOutput, RawFileAndHeader)
{
    multiGPUblockController c;
    c.Jsize[0] = 100;
    c.Jsize[1] = 80;
    c.Jsize[2] = 60;
    const std::size_t n = 100 * 80 * 60;
    c.J.reset(new float[n]);
    for (std::size_t i = 0; i < n; ++i)
        c.J[i] = static_cast<float>(i) * 0.25f;
    const std::string name = (dir / "result.raw").string();
    ASSERT_EQ(c.writeDeconvolutionResultRaw(name), 0);
    ASSERT_EQ(fs::file_size(name), 1920000u);
    std::ifstream raw(name, std::ios::binary);
    std::vector<float> back(n);
    raw.read(reinterpret_cast<char*>(back.data()), static_cast<std::streamsize>(n * sizeof(float)));
    EXPECT_EQ(0, std::memcmp(back.data(), c.J.get(), n * sizeof(float)));
    std::ifstream header(name + ".txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(header), {}), "100 80 60 \nsingle\n");
}

// Failures come back as the documented codes with their messages; a write that loses data is a
// failure too.
TEST_F(ResultOutput, FailuresAreReported)
{
    const std::string missing = (dir / "no_such_dir" / "result").string();
    const std::uint32_t dims[3] = {2, 2, 2};
    const std::vector<float> data(8, 1.0f);

    testing::internal::CaptureStdout();
    EXPECT_EQ(writeVolumeUINT16(missing + ".vxs", data.data(), dims, 16384.0f), 5);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Error generating the output file in the specified location"),
              std::string::npos);

    multiGPUblockController c;
    c.Jsize[0] = c.Jsize[1] = c.Jsize[2] = 64;
    c.J.reset(new float[64 * 64 * 64]());
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.writeDeconvolutionResultRaw(missing + ".raw"), 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error opening file " + missing + ".raw to save raw image data\n");

    if (fs::exists("/dev/full")) {  // opens fine, every write fails for lack of space
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.writeDeconvolutionResultRaw("/dev/full"), 2);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error writing raw image data to file /dev/full\n");
    }
}

}  // namespace
