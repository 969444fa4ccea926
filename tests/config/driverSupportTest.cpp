/*
 * Checks the pieces a command-line driver leans on: turning text into an integer, picking the
 * parameter file and GPU limit from argv, and wording elapsed times from two tick counts.
 */
#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "driverArguments.h"
#include "processClock.h"

namespace {

// Text beyond the int range must clamp to INT_MAX or INT_MIN, where std::atoi leaves the result
// undefined.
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

    // Unreadable text gives 0 while a missing argument gives -1, so the two cases stay
    // distinguishable.
    const char* more[] = {"tarvane", "run.xml", "abc", "ignored"};
    a = parseDriverArguments(4, more, "default.xml");
    EXPECT_EQ(a.parameterFile, "run.xml");
    EXPECT_EQ(a.maxGPUs, 0);
}

TEST(processClock, millisecondsTruncateHundredNanosecondTicks)
{
    // 10000 ticks make one millisecond and the remainder is dropped: 123456789 - 100 = 123456689
    // ticks give 12345.
    EXPECT_EQ(tookMessage(0, 9999), "Took 0 ms");
    EXPECT_EQ(tookMessage(5, 10005), "Took 1 ms");
    EXPECT_EQ(tookMessage(1000, 20999), "Took 1 ms");
    EXPECT_EQ(tookMessage(100, 123456789), "Took 12345 ms");
    EXPECT_EQ(totalProcessMessage(0, 30000), "Total process  took 3 ms");

    const std::int64_t a = readClockTicks();
    EXPECT_GE(readClockTicks(), a);
}

} // namespace
