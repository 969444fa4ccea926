#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "programRun.h"
#include "statusOf.h"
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
    writeVolumeUINT16(name, data.data(), dims, 16384.0f);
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
    writeVolumeUINT16(name, data.data(), dims, 16384.0f);
    std::string metadata;
    EXPECT_EQ(readUINT16(name, metadata), std::vector<std::uint16_t>(60, 0));
    EXPECT_EQ(metadata, "scale=16384.00000000;Imin=7.25000000;Imax=7.25000000");
}

// The two range searches agree on ordinary volumes and differ only where their conventions do: the
// result's search starts at +-1e32 and lets a later -0 replace a 0 bound, the views' search starts
// at the largest floats and keeps the first of equal bounds.
TEST_F(ResultOutput, RangeSearchOfResultAndViews)
{
    const std::uint32_t dims[3] = {4, 1, 1};
    const float p107 = std::ldexp(1.0f, 107);
    const struct {
        std::vector<float> values;
        uint16Range range;
        std::vector<std::uint16_t> stored;
        const char* metadata;
    } cases[] = {
        {{0, 1, 2, 3}, uint16Range::fromResult, {0, 5461, 10922, 16384},
         "scale=16384.00000000;Imin=0.00000000;Imax=3.00000000"},
        {{0, 1, 2, 3}, uint16Range::fullFloat, {0, 5461, 10922, 16384},
         "scale=16384.00000000;Imin=0.00000000;Imax=3.00000000"},
        // 2^107, 2^109, 2^108, 2^107: all beyond 1e32.
        {{p107, 4 * p107, 2 * p107, p107}, uint16Range::fromResult, {1857, 16384, 6699, 1857},
         "scale=16384.00000000;Imin=100000003318135351409612647563264.00000000;"
         "Imax=649037107316853453566312041152512.00000000"},
        {{p107, 4 * p107, 2 * p107, p107}, uint16Range::fullFloat, {0, 16384, 5461, 0},
         "scale=16384.00000000;Imin=162259276829213363391578010288128.00000000;"
         "Imax=649037107316853453566312041152512.00000000"},
        {{0.0f, -0.0f, 1.0f, 1.0f}, uint16Range::fromResult, {0, 0, 16384, 16384},
         "scale=16384.00000000;Imin=-0.00000000;Imax=1.00000000"},
        {{0.0f, -0.0f, 1.0f, 1.0f}, uint16Range::fullFloat, {0, 0, 16384, 16384},
         "scale=16384.00000000;Imin=0.00000000;Imax=1.00000000"},
    };
    int k = 0;
    for (const auto& c : cases) {
        const std::string name = (dir / ("range" + std::to_string(k++) + ".vxs")).string();
        writeVolumeUINT16(name, c.values.data(), dims, 16384.0f, c.range);
        std::string metadata;
        EXPECT_EQ(readUINT16(name, metadata), c.stored) << c.metadata;
        EXPECT_EQ(metadata, c.metadata);
    }
}

TEST_F(ResultOutput, RawFileAndHeader)
{
    const std::uint32_t Jsize[3] = {100, 80, 60};
    const std::size_t n = 100 * 80 * 60;
    std::vector<float> J(n);
    for (std::size_t i = 0; i < n; ++i)
        J[i] = static_cast<float>(i) * 0.25f;
    const std::string name = (dir / "result.raw").string();
    writeDeconvolutionResultRaw(name, J.data(), Jsize);
    ASSERT_EQ(fs::file_size(name), 1920000u);
    std::ifstream raw(name, std::ios::binary);
    std::vector<float> back(n);
    raw.read(reinterpret_cast<char*>(back.data()), static_cast<std::streamsize>(n * sizeof(float)));
    EXPECT_EQ(0, std::memcmp(back.data(), J.data(), n * sizeof(float)));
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
    EXPECT_EQ(statusOf([&] { writeVolumeUINT16(missing + ".vxs", data.data(), dims, 16384.0f); }), 5);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ERROR: writing " + missing + ".vxs: Error generating the output file in the specified location (file " +
                  missing + ".vxs could not be opened)\n");

    const std::uint32_t Jsize[3] = {64, 64, 64};
    const std::vector<float> J(64 * 64 * 64, 0.0f);
    testing::internal::CaptureStdout();
    EXPECT_EQ(statusOf([&] { writeDeconvolutionResultRaw(missing + ".raw", J.data(), Jsize); }), 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ERROR: cannot open file " + missing + ".raw to save raw image data\n");

    if (fs::exists("/dev/full")) {  // a device is never replaced by a result
        testing::internal::CaptureStdout();
        EXPECT_EQ(statusOf([&] { writeDeconvolutionResultRaw("/dev/full", J.data(), Jsize); }), 2);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "ERROR: cannot open file /dev/full to save raw image data\n");
    }
}

// A raw result that cannot be written completely (here: a file size limit below its size) leaves
// the previous result and header byte for byte, and no temporary file.
TEST_F(ResultOutput, FailedRawWriteKeepsPreviousResult)
{
    const std::string name = (dir / "result.raw").string();
    const std::uint32_t small[3] = {4, 4, 4};
    const std::vector<float> previous(64, 7.0f);
    writeDeconvolutionResultRaw(name, previous.data(), small);
    const std::string before = readWholeFile(name), headerBefore = readWholeFile(name + ".txt");

    const std::uint32_t Jsize[3] = {64, 64, 64};
    const std::vector<float> J(64 * 64 * 64, 1.0f);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    void (*savedHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
    rlimit limited = saved;
    limited.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    testing::internal::CaptureStdout();
    const int status = statusOf([&] { writeDeconvolutionResultRaw(name, J.data(), Jsize); });
    const std::string out = testing::internal::GetCapturedStdout();
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, savedHandler);

    EXPECT_EQ(status, 2);
    EXPECT_EQ(out, "ERROR: cannot write raw image data to file " + name + "\n");
    EXPECT_EQ(readWholeFile(name), before);
    EXPECT_EQ(readWholeFile(name + ".txt"), headerBefore);
    for (const fs::directory_entry& e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

}  // namespace
