#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "plan/zSlabPartition.h"
#include "views/formatText.h"
#include "views/resultFileName.h"

namespace {

TEST(FileNames, SlabDebugVolumes)
{
    EXPECT_EQ(slabDebugFileName("p.xml", "img", 0, 0), "p.xml_debug_img_0_iter_00.vxs");
    EXPECT_EQ(slabDebugFileName("p.xml", "weigths", 0, 0), "p.xml_debug_weigths_0_iter_00.vxs");
    EXPECT_EQ(slabDebugFileName("p.xml", "img", 2, 1), "p.xml_debug_img_2_iter_01.vxs");
    EXPECT_EQ(slabDebugFileName("d/run.xml", "weigths", 11, 123), "d/run.xml_debug_weigths_11_iter_123.vxs");
}

TEST(FileNames, ResultBaseName)
{
    struct row { const char* prefix; int numIter; float lambdaTV; const char* expected; };
    const row rows[] = {
        {"", 40, 0.0001f, "D:/s1/view.vxs_tarvane__iter40_lambdaTV000100"},
        {"a", 40, 0.5f, "D:/s1/view.vxs_tarvane_a_iter40_lambdaTV500000"},
        {"", 7, 2.0f, "D:/s1/view.vxs_tarvane__iter7_lambdaTV2000000"},
        {"", 40, -0.1f, "D:/s1/view.vxs_tarvane__iter40_lambdaTV000000"},
        {"", 40, -INFINITY, "D:/s1/view.vxs_tarvane__iter40_lambdaTV000000"},
        {"", 40, NAN, "D:/s1/view.vxs_tarvane__iter40_lambdaTV000000"},
        {"", 40, 1e10f, "D:/s1/view.vxs_tarvane__iter40_lambdaTV2147483647"},
    };
    for (const row& r : rows)
        EXPECT_EQ(resultBaseName("D:/s1/view.vxs", r.prefix, r.numIter, r.lambdaTV), r.expected) << r.lambdaTV;
}

TEST(FileNames, LongPathsAreNotCut)
{
    const std::string longPath(5000, 'a');
    EXPECT_EQ(slabDebugFileName(longPath, "img", 0, 7), longPath + "_debug_img_0_iter_07.vxs");
    EXPECT_EQ(resultBaseName(longPath, longPath, 1, 0.0f), longPath + "_tarvane_" + longPath + "_iter1_lambdaTV000000");
    EXPECT_EQ(formatText("%s", ""), "");
}

}  // namespace
