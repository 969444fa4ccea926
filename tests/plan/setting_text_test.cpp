/*
 * Pins down how setting text is read. A number or integer counts only if the whole text, apart
 * from surrounding blanks, is one; anything else gives an empty optional. The integer reader
 * judges the value and not the spelling, and the name lookup offers the nearest known name.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "plan/settingText.h"

namespace {

struct numberCase {
    const char* text;
    bool valid;
    double value;
};

TEST(SettingText, WholeNumbers)
{
    const numberCase cases[] = {
        {"40", true, 40.0},        {" 0.0001 ", true, 1e-4}, {"1e-4", true, 1e-4},   {"-2.5", true, -2.5},
        {"inf", true, INFINITY},   {"-inf", true, -INFINITY}, {"0,0001", false, 0},  {"100counts", false, 0},
        {"", false, 0},            {"   ", false, 0},         {"nan", false, 0},     {"0x10", false, 0},
        {"infinity", false, 0},    {"1 2", false, 0},         {"--1", false, 0},     {"1e", false, 0},
    };
    for (const numberCase& c : cases) {
        const std::optional<double> value = parseWholeNumber(c.text);
        EXPECT_EQ(value.has_value(), c.valid) << "'" << c.text << "'";
        // A wrong verdict is already reported above; this guard keeps an empty optional from being
        // dereferenced.
        if (value && c.valid)
            EXPECT_EQ(*value, c.value) << "'" << c.text << "'";
    }
}

TEST(SettingText, WholeIntegers)
{
    EXPECT_EQ(parseWholeInteger("40"), 40);
    EXPECT_EQ(parseWholeInteger("40.0"), 40);
    EXPECT_EQ(parseWholeInteger("4e1"), 40);
    EXPECT_EQ(parseWholeInteger("-5"), -5);
    // 3000000000 is whole but exceeds 2147483647, the largest signed 32-bit value.
    for (const char* refused : {"1.9", "inf", "3000000000", "abc", "12abc", ""})
        EXPECT_FALSE(parseWholeInteger(refused).has_value()) << refused;
}

TEST(SettingText, ClosestNameIgnoresCase)
{
    const std::vector<std::string> known = {"numIter", "lambdaTV", "imBackground", "weightThreshold"};
    EXPECT_EQ(closestName("numIterations", known), "numIter");
    EXPECT_EQ(closestName("LAMBDATv", known), "lambdaTV");
    // Two swapped letters must still find the name.
    EXPECT_EQ(closestName("deconvolutoin", {"view", "deconvolution"}), "deconvolution");
    EXPECT_EQ(closestName("x", {}), "");
}

}  // namespace
