// tarvane_slabs as separate jobs on the small demo: the steps run apart give the plain call's
// result byte for byte, and a resumed run recomputes exactly the slabs whose parts it cannot use.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "pipeline/seriesResults.h"
#include "plan/runParameters.h"
#include "programRun.h"
#include "scratchDirectory.h"
#include "demoViews.h"
#include "slabDataset.h"

namespace {

constexpr const char* kResult = "/view0.vxs_tarvane__iter8_lambdaTV000100.vxs";

// The demo at view extent 32 in slabs of 24 planes: 4 views, 8 slabs.
std::string demoParameters(const scratchDirectory& dir)
{
    const programRun data = runProgram(DEMO_DATA_EXECUTABLE, {dir.path(), "32"}, dir.path());
    EXPECT_EQ(data.status, 0) << data.out;
    const std::string params = dir.path() + "/parameters.xml";
    return dir.write("parameters.xml", std::regex_replace(readWholeFile(params), std::regex("<deconvolution "),
                                                          "<deconvolution blockZsize=\"24\" overlap=\"10\" guard=\"0\" numIter=\"8\" "));
}

programRun slabs(const scratchDirectory& dir, std::vector<std::string> args)
{
    args.insert(args.begin(), dir.path() + "/parameters.xml");
    programRun run = runProgram(TARVANE_SLABS_EXECUTABLE, args, dir.path());
    EXPECT_EQ(run.status, 0) << run.out;
    return run;
}

std::string plainCallResult()
{
    scratchDirectory dir;
    demoParameters(dir);
    slabs(dir, {});
    return readWholeFile(dir.path() + kResult);
}

TEST(SlabJobs, StepsRunApartGiveThePlainCallsResult)
{
    scratchDirectory dir;
    demoParameters(dir);
    EXPECT_NE(slabs(dir, {"--plan"}).out.find("\nviews 4\nslabs 8\n"), std::string::npos);
    for (const char* view : {"0", "1", "2", "3"})
        EXPECT_EQ(countOccurrences(slabs(dir, {"--weights", "--view", view}).out, "Calculating constrast weights"), 1u);
    EXPECT_EQ(countOccurrences(slabs(dir, {"--slabs", "0-3"}).out, "Processing block in Z"), 4u);
    EXPECT_EQ(countOccurrences(slabs(dir, {"--slabs", "4-7"}).out, "Processing block in Z"), 4u);
    const std::string parts = dir.path() + kResult + ".parts";
    EXPECT_TRUE(std::filesystem::exists(parts + "/slab_7.vxs"));
    slabs(dir, {"--assemble"});
    EXPECT_TRUE(readWholeFile(dir.path() + kResult) == plainCallResult());
    EXPECT_FALSE(std::filesystem::exists(parts)) << "parts are removed once the result is written";
}

// Flips the bits of a file's last byte (a value of a part) in place, keeping its size.
void flipLastByte(const std::string& path)
{
    std::string bytes = readWholeFile(path);
    bytes.back() = static_cast<char>(~bytes.back());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(SlabJobs, ResumeRecomputesOnlyTheSlabWhosePartCannotBeUsed)
{
    scratchDirectory dir;
    demoParameters(dir);
    slabs(dir, {"--weights", "--slabs", "0-7"});
    const std::string parts = dir.path() + kResult + ".parts";
    const std::string slab1 = parts + "/slab_1.vxs";
    const struct {
        const char* what;
        void (*tamper)(const std::string& parts, const std::string& slab1);
    } cases[] = {
        {"deleted", [](const std::string&, const std::string& p) { std::filesystem::remove(p); }},
        {"cut short", [](const std::string&, const std::string& p) {
             std::filesystem::resize_file(p, std::filesystem::file_size(p) - 1);
         }},
        {"another slab's part under its name", [](const std::string& folder, const std::string& p) {
             std::filesystem::copy_file(folder + "/slab_2.vxs", p, std::filesystem::copy_options::overwrite_existing);
         }},
        {"one byte of its values flipped", [](const std::string&, const std::string& p) { flipLastByte(p); }},
    };
    for (const auto& c : cases) {
        c.tamper(parts, slab1);
        const programRun run = slabs(dir, {"--slabs", "0-7"});
        EXPECT_EQ(countOccurrences(run.out, "Processing block in Z"), 1u) << c.what << "\n" << run.out;
        EXPECT_EQ(countOccurrences(run.out, "Processing block in Z with starting useful plane = 4\n"), 1u) << c.what;
        EXPECT_EQ(countOccurrences(run.out, "Reusing slab "), 7u) << c.what;
    }
    // The plain call computes nothing more: every weight and slab is reused.
    const programRun run = slabs(dir, {});
    EXPECT_EQ(countOccurrences(run.out, "Reusing the weights of view "), 4u) << run.out;
    EXPECT_EQ(countOccurrences(run.out, "Processing block in Z"), 0u) << run.out;
    EXPECT_TRUE(readWholeFile(dir.path() + kResult) == plainCallResult());
}

TEST(SlabJobs, AlteredPartNeverEntersTheResult)
{
    scratchDirectory dir;
    demoParameters(dir);
    slabs(dir, {"--weights", "--slabs", "0-5"});
    flipLastByte(dir.path() + kResult + ".parts/slab_3.vxs");
    const programRun assembly = runProgram(TARVANE_SLABS_EXECUTABLE, {dir.path() + "/parameters.xml", "--assemble"},
                                           dir.path());
    EXPECT_EQ(assembly.status, 2) << assembly.out;
    EXPECT_NE(assembly.out.find("ERROR: slab 3 has no complete part file"), std::string::npos) << assembly.out;
    EXPECT_FALSE(std::filesystem::exists(dir.path() + kResult));
}

// A run stopped while it removes the parts after writing the result: a retried --assemble keeps
// the result when it is marked complete for these inputs and settings, and refuses otherwise.
TEST(SlabJobs, AssemblyStoppedDuringItsCleanUp)
{
    namespace fs = std::filesystem;
    scratchDirectory dir;
    const std::string parameterFile = demoParameters(dir);
    slabs(dir, {"--weights", "--slabs", "0-7"});
    const std::string result = dir.path() + kResult, parts = result + ".parts";
    fs::copy(parts, dir.path() + "/kept", fs::copy_options::recursive);
    slabs(dir, {"--assemble"});
    const std::string assembled = readWholeFile(result);
    runParameters p;
    ASSERT_NO_THROW(readParameterFile(parameterFile, p));

    const struct {
        const char* what;
        bool marked;
        int status;
        const char* line;
    } cases[] = {
        {"marked complete", true, 0, "Kept "},
        {"not marked", false, 2, "ERROR: slab 0 has no complete part file"},
    };
    for (const auto& c : cases) {
        fs::remove_all(parts);
        fs::copy(dir.path() + "/kept", parts, fs::copy_options::recursive);
        for (const char* removed : {"/slab_0.vxs", "/slab_1.vxs", "/slab_2.vxs"})
            fs::remove(parts + removed);
        if (c.marked)
            markFinishedResult(result, resultFingerprint(p));
        const programRun retry = runProgram(TARVANE_SLABS_EXECUTABLE, {parameterFile, "--assemble"}, dir.path());
        EXPECT_EQ(retry.status, c.status) << c.what << "\n" << retry.out;
        EXPECT_NE(retry.out.find(c.line), std::string::npos) << c.what << "\n" << retry.out;
        EXPECT_TRUE(readWholeFile(result) == assembled) << c.what;
        EXPECT_EQ(fs::exists(parts), !c.marked) << c.what;
        EXPECT_FALSE(fs::exists(result + ".fingerprint")) << c.what;
    }
}

TEST(SlabJobs, ViewReplacedWithItsTimeRestoredIsNotReused)
{
    // View 1 stored uncompressed: a recording of other values has the same size.
    const auto writeView1 = [](const std::string& path, double gain) {
        const std::vector<float> values = slabTest::specimenView(gain);
        vxs_imageIO io(path);
        const std::uint32_t dims[5] = {slabTest::kX, slabTest::kY, slabTest::kZ, 1, 1};
        io.header.setFields(dims, 8, nullptr, nullptr, 0, nullptr, 2);
        ASSERT_EQ(io.writeImage(values.data(), 1), 0);
    };
    scratchDirectory dir;
    slabTest::writeDataset(dir);
    const std::string view1 = dir.path() + "/v1.vxs";
    writeView1(view1, 0.7);
    dir.write("parameters.xml", slabTest::parameters("blockZsize=\"24\" overlap=\"5\" guard=\"0\" numIter=\"4\""));
    slabs(dir, {"--weights", "--slabs", "0-1"});
    const auto size = std::filesystem::file_size(view1);
    const auto time = std::filesystem::last_write_time(view1);
    writeView1(view1, 0.8);
    std::filesystem::last_write_time(view1, time);
    ASSERT_EQ(std::filesystem::file_size(view1), size);
    const programRun run = slabs(dir, {});
    EXPECT_EQ(countOccurrences(run.out, "Reusing the weights of view 0"), 1u) << run.out;
    EXPECT_EQ(countOccurrences(run.out, "Calculating constrast weights for view 1 "), 1u) << run.out;
    EXPECT_EQ(countOccurrences(run.out, "Reusing slab "), 0u) << run.out;
}

}  // namespace

// Views are compared once per run cut into jobs: by the weights job of view 0 (the one the launcher
// starts first), as by a plain call, and by no other job, which would read every view again.
TEST(SlabJobs, OnlyTheFirstWeightsJobComparesTheViews)
{
    scratchDirectory dir;
    demoParameters(dir);
    // View 1 placed 20 voxels off along x: it disagrees with the others.
    dir.write("parameters.xml",
              demoWithViews(dir, demoWorldViews(32, 20), "blockZsize=\"24\" overlap=\"10\" guard=\"0\" numIter=\"8\""));
    const std::string disagrees = "WARNING: view 1 does not agree with the other views where they overlap";
    const struct {
        std::vector<std::string> job;
        std::size_t warnings;
    } jobs[] = {
        {{"--weights", "--view", "0"}, 1}, {{"--weights", "--view", "1"}, 0}, {{"--weights", "--view", "2"}, 0},
        {{"--weights", "--view", "3"}, 0}, {{"--slabs", "0-7"}, 0},           {{"--assemble"}, 0},
        {{}, 1},
    };
    for (const auto& j : jobs) {
        const programRun run = slabs(dir, j.job);
        EXPECT_EQ(countOccurrences(run.out, disagrees), j.warnings) << (j.job.empty() ? "plain call" : j.job.back()) << "\n"
                                                                    << run.out;
    }
}
