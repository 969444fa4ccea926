#include <climits>
#include <cmath>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "pipeline/driverArguments.h"
#include "pipeline/driverSteps.h"
#include "pipeline/processClock.h"
#include "statusOf.h"

namespace {

TEST(atoiValue, readsLikeAtoi)
{
    const struct {
        const char* text;
        int expected;
    } cases[] = {
        {"1", 1}, {"0", 0}, {"-3", -3}, {"abc", 0}, {"", 0}, {"  +7x", 7}, {"\t12 5", 12},
        {"- 4", 0}, {"3.9", 3}, {"99999999999", INT_MAX}, {"-99999999999", INT_MIN},
        {"2147483647", INT_MAX}, {"-2147483648", INT_MIN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(atoiValue(c.text), c.expected) << "'" << c.text << "'";
}

TEST(parseDriverArguments, defaultsAndOrder)
{
    const char* none[] = {"tarvane"};
    driverArguments a = parseDriverArguments(1, none, "default.xml");
    EXPECT_EQ(a.parameterFile, "default.xml");
    EXPECT_EQ(a.maxGPUs, -1);

    const char* one[] = {"tarvane", "run.xml"};
    a = parseDriverArguments(2, one, "default.xml");
    EXPECT_EQ(a.parameterFile, "run.xml");
    EXPECT_EQ(a.maxGPUs, -1);

    const char* more[] = {"tarvane", "run.xml", "abc", "ignored"};
    a = parseDriverArguments(4, more, "default.xml");
    EXPECT_EQ(a.parameterFile, "run.xml");
    EXPECT_EQ(a.maxGPUs, 0);
    EXPECT_FALSE(a.check);

    // The argument after --check is the parameter file wherever --check stands.
    const char* check[] = {"tarvane", "--check", "run.xml", "2"};
    a = parseDriverArguments(4, check, "default.xml");
    EXPECT_TRUE(a.check);
    EXPECT_EQ(a.parameterFile, "run.xml");
    EXPECT_EQ(a.maxGPUs, 2);
    const char* checkLast[] = {"tarvane", "3", "--check", "run.xml"};
    a = parseDriverArguments(4, checkLast, "default.xml");
    EXPECT_EQ(a.parameterFile, "run.xml");
    EXPECT_EQ(a.maxGPUs, 3);
    const char* checkAlone[] = {"tarvane", "--check"};
    a = parseDriverArguments(2, checkAlone, "default.xml");
    EXPECT_TRUE(a.check);
    EXPECT_EQ(a.parameterFile, "default.xml");
}

TEST(processClock, millisecondsTruncateHundredNanosecondTicks)
{
    EXPECT_EQ(tookMessage(0, 9999), "Took 0 ms");
    EXPECT_EQ(tookMessage(5, 10005), "Took 1 ms");
    EXPECT_EQ(tookMessage(1000, 20999), "Took 1 ms");
    EXPECT_EQ(tookMessage(100, 123456789), "Took 12345 ms");
    EXPECT_EQ(totalProcessMessage(0, 30000), "Total process  took 3 ms");

    const std::int64_t a = readClockTicks();
    EXPECT_GE(readClockTicks(), a);
}

TEST(outputFrameExtents, zScaledAndRoundedUpInSinglePrecision)
{
    const struct {
        std::int64_t z;
        float anisotropyZ;
        int status;
        std::int64_t outZ;
    } cases[] = {
        {101, 2.5f, 0, 253},
        {16, 2.0f, 0, 32},
        {7, 1.0f, 0, 7},
        // 10 * 0.3f rounds to exactly 3 in float; in double it is just above 3 and would give 4.
        {10, 0.3f, 0, 3},
        {10, 0.0f, 3, 0},
        {10, -2.0f, 3, 0},
        {10, NAN, 3, 0},
        {0, 2.0f, 3, 0},
    };
    for (const auto& c : cases) {
        const std::int64_t reference[3] = {512, 384, c.z};
        std::int64_t out[3] = {-1, -1, -1};
        testing::internal::CaptureStdout();
        const int status = statusOf([&] { outputFrameExtents(reference, c.anisotropyZ, out); });
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(status, c.status) << c.z << " x " << c.anisotropyZ;
        if (c.status == 0) {
            EXPECT_EQ(out[0], 512);
            EXPECT_EQ(out[1], 384);
            EXPECT_EQ(out[2], c.outZ) << c.z << " x " << c.anisotropyZ;
        }
    }
}

// The weights' smoothing along z spans 2 * ceil(5 * 7.5 / z scale) + 1 taps, of which at most 200
// fit: z scales from 37.5 / 99 = 0.3788 on are usable.
TEST(checkZScaleForWeights, kernelAlongZMustFitTheTaps)
{
    const struct {
        float anisotropyZ;
        int status;
    } cases[] = {{2.0f, 0}, {0.5f, 0}, {0.379f, 0}, {1e30f, 0}, {0.378f, 3}, {0.3f, 3},
                 {1e-7f, 3}, {1e-30f, 3}, {0.0f, 3}, {-2.0f, 3}, {NAN, 3}};
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(statusOf([&] { checkZScaleForWeights(c.anisotropyZ); }), c.status) << c.anisotropyZ;
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.empty(), c.status == 0) << out;
    }
}

} // namespace
