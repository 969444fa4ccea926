// Guard for refactors: the small demo dataset fused by both programs gives exactly the volumes it
// gave when these fingerprints were recorded. Changes meant to alter numerics update the
// fingerprints and say in their commit how far results moved.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "programRun.h"
#include "scratchDirectory.h"
#include "vxs_imageIO.h"

namespace {

// FNV-1a over the bytes of a buffer.
std::uint64_t fingerprint(const char* data, std::size_t n)
{
    std::uint64_t h = 1469598103934665603ull;
    for (std::size_t i = 0; i < n; ++i) {
        h ^= static_cast<unsigned char>(data[i]);
        h *= 1099511628211ull;
    }
    return h;
}

// Fingerprint of the decoded elements of a vxs file (compressed bytes may differ for equal data).
std::uint64_t vxsFingerprint(const std::string& path)
{
    vxs_imageIO io(path);
    if (io.header.readHeader(path) != 0)
        return 0;
    vxs_ROI roi;
    roi.setFullImage(io.header.dims);
    std::vector<char> data(io.header.bytesPerElement() * roi.numberOfElements());
    if (io.readImage(data.data(), roi, -1) != 0)
        return 0;
    return fingerprint(data.data(), data.size());
}

std::uint64_t fileFingerprint(const std::string& path)
{
    const std::string bytes = readWholeFile(path);
    return fingerprint(bytes.data(), bytes.size());
}

// The demo dataset at view extent 32 with extra settings on the deconvolution element. The plans
// are estimated: measured ones can differ from run to run.
std::string demoParameters(const scratchDirectory& dir, const std::string& settings)
{
    const programRun data = runProgram(DEMO_DATA_EXECUTABLE, {dir.path(), "32"}, dir.path());
    EXPECT_EQ(data.status, 0) << data.out;
    const std::string params = dir.path() + "/parameters.xml";
    const std::string text = std::regex_replace(readWholeFile(params), std::regex("<deconvolution "),
                                                "<deconvolution fftPlanning=\"estimate\" " + settings + " ");
    return dir.write("parameters.xml", text);
}

TEST(FusionIdentity, WholeVolumeFloatResultAndWarpedViews)
{
    scratchDirectory dir;
    const std::string params = demoParameters(dir, "verbose=\"1\" saveAsUINT16=\"0\" numIter=\"8\"");
    const programRun run = runProgram(TARVANE_EXECUTABLE, {params}, dir.path());
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(fileFingerprint(dir.path() + "/view0.vxs_tarvane__iter8_lambdaTV000100.raw"), 0x5baeb23e71246bcdull);
    const std::uint64_t warped[4] = {0xc5c66646e3eb0623ull, 0xdf97aa7788673d29ull, 0x08f30218c4fe6656ull, 0xdb001dca327c5a34ull};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(vxsFingerprint(params + "_debug_img_" + std::to_string(i) + ".vxs"), warped[i]) << "view " << i;
}

TEST(FusionIdentity, SlabResultAndSlabWeights)
{
    scratchDirectory dir;
    const std::string params = demoParameters(dir, "verbose=\"1\" blockZsize=\"24\" overlap=\"10\" guard=\"0\" numIter=\"8\"");
    const programRun run = runProgram(TARVANE_SLABS_EXECUTABLE, {params}, dir.path());
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(vxsFingerprint(dir.path() + "/view0.vxs_tarvane__iter8_lambdaTV000100.vxs"), 0x704c2273019cec9full);
    std::uint64_t weights = 1469598103934665603ull;
    for (const char* name : {"weigths_0_iter_00", "weigths_1_iter_00", "weigths_2_iter_01", "weigths_3_iter_01"})
        weights ^= vxsFingerprint(params + "_debug_" + name + ".vxs");
    EXPECT_EQ(weights, 0x8a978f0a7c2a63f1ull);
}

}  // namespace
