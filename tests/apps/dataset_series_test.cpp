// Series of (time point, channel) pairs of a BigStitcher project: one 5D vxs output holding what the
// single runs write, resumed from the pairs finished; the slab driver's series and its one-pair
// jobs against its single runs; --check of every pair's files.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "demoViews.h"
#include "programRun.h"
#include "scratchDirectory.h"
#include "vxs_imageIO.h"

namespace {

// The demo's project of 2 time points x 2 channels (32 voxels), fused with 2 iterations.
std::string demoProject(const scratchDirectory& dir, const std::string& extraDeconvolution = "")
{
    demoData(dir, {"32", "--bigstitcher"});
    return std::regex_replace(readWholeFile(dir.path() + "/fusion.xml"), std::regex("numIter=\"40\""),
                              "numIter=\"2\"" + extraDeconvolution);
}

std::string withOutput(const std::string& fusion, const std::string& name)
{
    return std::regex_replace(fusion, std::regex("fused_t\\{t\\}_c\\{c\\}\\.tif"), name);
}

std::string onePair(const std::string& fusion, int t, int c)
{
    return std::regex_replace(fusion, std::regex("timepoints=\"all\" channels=\"all\""),
                              "timepoints=\"" + std::to_string(t) + "\" channels=\"" + std::to_string(c) + "\"");
}

std::string pairName(int t, int c) { return "t" + std::to_string(t) + "_c" + std::to_string(c); }

// Volume (t, c) of a vxs file, decoded by the vxs library.
std::vector<float> vxsVolume(const std::string& path, std::uint32_t t, std::uint32_t c, std::uint32_t expectedT,
                             std::uint32_t expectedC)
{
    vxs_imageIO in(path);
    EXPECT_EQ(in.header.readHeader(path), 0) << path;
    EXPECT_EQ(in.header.dims[3], expectedC) << path;
    EXPECT_EQ(in.header.dims[4], expectedT) << path;
    EXPECT_EQ(in.header.dataType, 8) << path;
    vxs_ROI roi;
    roi.setFullImage(in.header.dims);
    roi.lowerBound[3] = roi.upperBound[3] = c;
    roi.lowerBound[4] = roi.upperBound[4] = t;
    std::vector<float> volume(std::size_t(in.header.dims[0]) * in.header.dims[1] * in.header.dims[2]);
    EXPECT_EQ(in.readImage(volume.data(), roi, 1), 0) << path;
    return volume;
}

// One 5D vxs file holds each pair's single run bit for bit at (t, c); a rerun keeps it; a run that
// stopped at the last pair resumes from the parts it finished.
TEST(DatasetSeriesVolume, HoldsEverySingleRunAndResumes)
{
    scratchDirectory dir;
    const std::string fusion = demoProject(dir);
    const std::string five = withOutput(fusion, "fused.vxs");
    const programRun series = runProgram(TARVANE_EXECUTABLE, {dir.write("five.xml", five)}, dir.path());
    ASSERT_EQ(series.status, 0) << series.out;
    EXPECT_NE(series.out.find("fused.vxs (2 time points x 2 channels)"), std::string::npos)
        << series.out;
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/fused.t0_c0.part.vxs"));

    for (int t = 0; t < 2; ++t)
        for (int c = 0; c < 2; ++c) {
            const std::string single = withOutput(onePair(fusion, t, c), "single_" + pairName(t, c) + ".vxs");
            const programRun one = runProgram(TARVANE_EXECUTABLE, {dir.write("single.xml", single)}, dir.path());
            ASSERT_EQ(one.status, 0) << one.out;
            const std::vector<float> expected = vxsVolume(dir.path() + "/single_" + pairName(t, c) + ".vxs", 0, 0, 1, 1);
            EXPECT_EQ(expected.size(), 32u * 32 * 32);
            EXPECT_TRUE(vxsVolume(dir.path() + "/fused.vxs", t, c, 2, 2) == expected) << pairName(t, c) << " differs";
        }

    const programRun again = runProgram(TARVANE_EXECUTABLE, {"five.xml"}, dir.path());
    ASSERT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(countOccurrences(again.out, "fused.vxs (finished earlier"), 4u) << again.out;
    EXPECT_EQ(countOccurrences(again.out, "Writing"), 0u) << again.out;

    // Other settings, and the last pair's view missing: the run stops there with three parts done.
    const std::string changed = std::regex_replace(fusion, std::regex("numIter=\"2\""), "numIter=\"1\"");
    dir.write("five.xml", withOutput(changed, "fused.vxs"));
    const std::string view = dir.path() + "/spim_TL1_Ch561_Angle90.tif";
    std::filesystem::rename(view, view + ".away");
    const programRun stopped = runProgram(TARVANE_EXECUTABLE, {"five.xml"}, dir.path());
    EXPECT_EQ(stopped.status, 255) << stopped.out;
    EXPECT_EQ(countOccurrences(stopped.out, "Writing result to "), 3u) << stopped.out;
    std::filesystem::rename(view + ".away", view);
    const programRun resumed = runProgram(TARVANE_EXECUTABLE, {"five.xml"}, dir.path());
    ASSERT_EQ(resumed.status, 0) << resumed.out;
    EXPECT_EQ(countOccurrences(resumed.out, ", kept "), 3u) << resumed.out;
    EXPECT_EQ(countOccurrences(resumed.out, "Writing result to"), 1u) << resumed.out;
    EXPECT_NE(resumed.out.find("fused.t1_c1.part.vxs\n"), std::string::npos) << resumed.out;
    EXPECT_NE(resumed.out.find("fused.vxs (2 time points x 2 channels)"), std::string::npos) << resumed.out;

    const std::string single = withOutput(onePair(changed, 0, 1), "single.vxs");
    ASSERT_EQ(runProgram(TARVANE_EXECUTABLE, {dir.write("single.xml", single)}, dir.path()).status, 0);
    EXPECT_TRUE(vxsVolume(dir.path() + "/fused.vxs", 0, 1, 2, 2) == vxsVolume(dir.path() + "/single.vxs", 0, 0, 1, 1));
}

// A pair whose result has other extents than the first's (view 0 of time point 1 replaced by a
// larger stack) cannot join the 5D file: the series stops at that pair with one line, before the
// pairs after it are fused.
TEST(DatasetSeriesVolume, APairOfOtherExtentsStopsTheSeries)
{
    scratchDirectory dir;
    dir.write("five.xml", withOutput(demoProject(dir), "fused.vxs"));
    scratchDirectory other;
    demoData(other, {"48", "--bigstitcher"});
    std::filesystem::copy_file(other.path() + "/spim_TL1_Ch488_Angle0.tif", dir.path() + "/spim_TL1_Ch488_Angle0.tif",
                               std::filesystem::copy_options::overwrite_existing);
    const programRun r = runProgram(TARVANE_EXECUTABLE, {"five.xml"}, dir.path());
    EXPECT_EQ(r.status, 2) << r.out;
    const std::size_t line = r.out.find("ERROR: cannot read fused.t1_c0.part.vxs: its extents, element type or blocks "
                                        "differ from those of fused.t0_c0.part.vxs");
    ASSERT_NE(line, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("ERROR: ", line + 1), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Time point 1, channel 1"), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/fused.vxs"));
}

struct seriesRefusal {
    const char* name;
    const char* program;
    std::string output;               // the output element
    std::vector<std::string> options;  // after the parameter file
    const char* line;
    bool withoutDataset = false;  // the demo's parameter file of view elements instead of the project
};

class DatasetSeriesRefusals : public testing::TestWithParam<seriesRefusal> {};

TEST_P(DatasetSeriesRefusals, OneLineAndAStatus)
{
    scratchDirectory dir;
    std::string fusion;
    if (GetParam().withoutDataset) {
        demoData(dir, {"32"});
        fusion = std::regex_replace(readWholeFile(dir.path() + "/parameters.xml"), std::regex("<deconvolution "),
                                    "<deconvolution blockZsize=\"64\" ");
    } else {
        fusion = std::regex_replace(demoProject(dir, " blockZsize=\"64\""), std::regex("<output [^>]*>"),
                                    GetParam().output);
    }
    std::vector<std::string> args = {dir.write("f.xml", fusion)};
    args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
    const programRun r = runProgram(GetParam().program, args, dir.path());
    EXPECT_EQ(r.status, 255) << r.out;
    const std::size_t line = r.out.find(GetParam().line);
    ASSERT_NE(line, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("ERROR: ", line + 1), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DatasetSeriesRefusals,
    testing::Values(
        seriesRefusal{"SixteenBitFiveDimensions", TARVANE_EXECUTABLE, "<output file=\"f.vxs\" type=\"uint16\"/>", {},
                      "ERROR: one 5D vxs output of several (time point, channel) pairs holds float32 values"},
        seriesRefusal{"TiffWithoutPlaceholders", TARVANE_EXECUTABLE, "<output file=\"f.tif\"/>", {},
                      "ERROR: the dataset selection holds 4 (time point, channel) pairs; name the results with {t}"},
        seriesRefusal{"PairBeyondTheSelection", TARVANE_SLABS_EXECUTABLE, "<output file=\"f_{t}_{c}.tif\"/>",
                      {"--pair", "4", "--weights"},
                      "ERROR: --pair 4 asked of a dataset selection of 4 (time point, channel) pairs (0 to 3)"},
        seriesRefusal{"JobOfASeriesWithoutPair", TARVANE_SLABS_EXECUTABLE, "<output file=\"f_{t}_{c}.tif\"/>",
                      {"--slabs", "0"},
                      "ERROR: the dataset selection holds 4 (time point, channel) pairs; give --pair k with"},
        seriesRefusal{"PairWithoutADataset", TARVANE_SLABS_EXECUTABLE, "", {"--pair", "0"},
                      "ERROR: --pair goes with a parameter file whose dataset element selects (time point, channel) "
                      "pairs",
                      true}),
    [](const testing::TestParamInfo<seriesRefusal>& info) { return info.param.name; });

// tarvane_slabs fuses a series as its single runs do, and so do its jobs of one pair (--pair k with
// --weights, --slabs and --assemble, as a cluster runs them), which keep a finished pair.
TEST(DatasetSeriesSlabs, SeriesAndPairJobsEqualSingleRuns)
{
    scratchDirectory dir;
    const std::string fusion = demoProject(dir, " blockZsize=\"24\" overlap=\"8\" guard=\"0\"");
    dir.write("series.xml", fusion);
    const programRun series = runProgram(TARVANE_SLABS_EXECUTABLE, {"series.xml"}, dir.path());
    ASSERT_EQ(series.status, 0) << series.out;
    EXPECT_NE(series.out.find("Time point 1, channel 1: 4 of 4"), std::string::npos) << series.out;
    const programRun plan = runProgram(TARVANE_SLABS_EXECUTABLE, {"series.xml", "--plan"}, dir.path());
    ASSERT_EQ(plan.status, 0) << plan.out;
    EXPECT_NE(plan.out.find("pairs 4\n"), std::string::npos) << plan.out;
    EXPECT_NE(plan.out.find("\nviews 4\nslabs 4\n"), std::string::npos) << plan.out;

    // Pair 2 is time point 1, channel 0.
    dir.write("jobs.xml", withOutput(fusion, "job_t{t}_c{c}.tif"));
    for (const std::vector<std::string>& job : std::vector<std::vector<std::string>>{
             {"--weights", "--view", "0"}, {"--weights", "--view", "1"}, {"--weights", "--view", "2"},
             {"--weights", "--view", "3"}, {"--slabs", "0-1"}, {"--slabs", "2-3"}, {"--assemble"}}) {
        std::vector<std::string> args = {"jobs.xml", "--pair", "2"};
        args.insert(args.end(), job.begin(), job.end());
        const programRun r = runProgram(TARVANE_SLABS_EXECUTABLE, args, dir.path());
        ASSERT_EQ(r.status, 0) << r.out;
    }
    const programRun kept = runProgram(TARVANE_SLABS_EXECUTABLE, {"jobs.xml", "--pair", "2", "--weights"}, dir.path());
    ASSERT_EQ(kept.status, 0) << kept.out;
    EXPECT_NE(kept.out.find("Kept job_t1_c0.tif (finished earlier"), std::string::npos) << kept.out;
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/job_t1_c0.tif.parts"));

    for (int t = 0; t < 2; ++t)
        for (int c = 0; c < 2; ++c) {
            dir.write("single.xml", withOutput(onePair(fusion, t, c), "single_" + pairName(t, c) + ".tif"));
            const programRun one = runProgram(TARVANE_SLABS_EXECUTABLE, {"single.xml"}, dir.path());
            ASSERT_EQ(one.status, 0) << one.out;
            const std::string a = readWholeFile(dir.path() + "/single_" + pairName(t, c) + ".tif");
            EXPECT_GT(a.size(), 32u * 32 * 32 * 4);
            EXPECT_TRUE(a == readWholeFile(dir.path() + "/fused_" + pairName(t, c) + ".tif")) << pairName(t, c);
            if (t == 1 && c == 0)
                EXPECT_TRUE(a == readWholeFile(dir.path() + "/job_t1_c0.tif")) << "the jobs of pair 2 differ";
        }
}

// --check of a series lists every pair with its files found from their headers, warns of a view
// whose extents differ from the first pair's, and stops where the run would at a pair whose view
// is missing.
TEST(DatasetSeriesCheck, ChecksEveryPairsFiles)
{
    scratchDirectory dir;
    dir.write("fusion.xml", demoProject(dir));
    const programRun check = runProgram(TARVANE_EXECUTABLE, {"--check", "fusion.xml"}, dir.path());
    ASSERT_EQ(check.status, 0) << check.out;
    for (const char* pair : {"  time point 0, channel 1: 4 views and their PSFs found\n",
                             "  time point 1, channel 0: 4 views and their PSFs found\n",
                             "  time point 1, channel 1: 4 views and their PSFs found\n"})
        EXPECT_NE(check.out.find(pair), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("Series: 4 (time point, channel) pairs (0, 0) (0, 1) (1, 0) (1, 1); checked every pair's "
                             "files, the first as a run;"),
              std::string::npos)
        << check.out;

    // A view of another size at time point 1, channel 0 (angle 180): a warning.
    scratchDirectory other;
    demoData(other, {"48", "--bigstitcher"});
    std::filesystem::copy_file(other.path() + "/spim_TL1_Ch488_Angle180.tif", dir.path() + "/spim_TL1_Ch488_Angle180.tif",
                               std::filesystem::copy_options::overwrite_existing);
    const programRun resized = runProgram(TARVANE_EXECUTABLE, {"--check", "fusion.xml"}, dir.path());
    EXPECT_EQ(resized.status, 0) << resized.out;
    EXPECT_NE(resized.out.find("WARNING: time point 1, channel 0: view 2 (spim_TL1_Ch488_Angle180.tif) has 48 x 48 x 24 "
                               "voxels, at time point 0, channel 0 32 x 32 x 16"),
              std::string::npos)
        << resized.out;
    EXPECT_NE(resized.out.find("Check: 1 warning;"), std::string::npos) << resized.out;

    std::filesystem::remove(dir.path() + "/spim_TL1_Ch561_Angle270.tif");
    const programRun missing = runProgram(TARVANE_EXECUTABLE, {"--check", "fusion.xml"}, dir.path());
    EXPECT_EQ(missing.status, 255) << missing.out;
    const std::size_t line =
        missing.out.find("ERROR: the image file spim_TL1_Ch561_Angle270.tif of time point 1, setup 7 does not exist\n");
    ASSERT_NE(line, std::string::npos) << missing.out;
    EXPECT_EQ(missing.out.find("ERROR: ", line + 1), std::string::npos) << missing.out;
    EXPECT_NE(missing.out.find("Check: the run would stop at time point 1, channel 1 with status 255"), std::string::npos)
        << missing.out;
}

}  // namespace
