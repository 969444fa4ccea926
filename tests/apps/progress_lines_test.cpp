// Progress of the programs in a log file (standard output not a terminal): a line per view, warp,
// block and slab with the time elapsed and left, other updates at most one line per five seconds,
// and no carriage returns.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "demoViews.h"
#include "programRun.h"
#include "scratchDirectory.h"

namespace {

// Lines of updates between milestones: at most one per five seconds of the whole run.
void expectRateLimited(const programRun& run)
{
    std::smatch total;
    ASSERT_TRUE(std::regex_search(run.out, total, std::regex("Total process  took ([0-9]+) ms")));
    EXPECT_LE(countOccurrences(run.out, ", iteration "), 1 + std::stoul(total[1]) / 5000) << run.out;
    EXPECT_EQ(run.out.find('\r'), std::string::npos);
}

TEST(progressLines, perViewWarpBlockAndSlabInLogs)
{
    scratchDirectory dir;
    demoData(dir, {"32"});
    const std::string demo = readWholeFile(dir.path() + "/parameters.xml");

    const programRun whole = runProgram(TARVANE_EXECUTABLE, {dir.write("whole.xml", demo)}, dir.path());
    ASSERT_EQ(whole.status, 0) << whole.out;
    for (const char* line : {"Weights: 25 % (view 0 done), ", "Weights: 100 % (view 3 done), ",
                             "Warps: 50 % (weights of view 1), ", "Warps: 100 % (weights of view 3), ",
                             "Deconvolution: 100 % (block 1 of 1 done), "})
        EXPECT_EQ(countOccurrences(whole.out, line), 1u) << line << "\n" << whole.out;
    EXPECT_NE(whole.out.find("elapsed, about "), std::string::npos) << "time left while not done\n" << whole.out;
    expectRateLimited(whole);

    const std::string slabs = std::regex_replace(demo, std::regex("numIter="), "blockZsize=\"24\" overlap=\"10\" guard=\"0\" numIter=");
    const programRun sliced = runProgram(TARVANE_SLABS_EXECUTABLE, {dir.write("slabs.xml", slabs)}, dir.path());
    ASSERT_EQ(sliced.status, 0) << sliced.out;
    EXPECT_EQ(countOccurrences(sliced.out, "Deconvolution: 100 % (block 1 of 1 done), "), 8u) << sliced.out;
    EXPECT_EQ(countOccurrences(sliced.out, "Slabs: "), 8u) << sliced.out;
    EXPECT_EQ(countOccurrences(sliced.out, "Slabs: 100 % (slab 8 of 8 done), "), 1u) << sliced.out;
    expectRateLimited(sliced);
}

}  // namespace
