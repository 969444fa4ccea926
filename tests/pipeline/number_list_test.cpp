#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/runParameters.h"

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

struct intCase {
    const char* text;
    std::vector<std::int32_t> expected;
};

struct floatCase {
    const char* text;
    std::vector<float> expected;
};

TEST(parseNumberList, integerForm)
{
    const intCase cases[] = {
        {"40", {40}},
        {"1 0 0 0", {1, 0, 0, 0}},
        {"1.5", {1}},          // stops at ".5"
        {"12abc", {12}},
        {"  -7\t 8 \n", {-7, 8}},  // leading and trailing blanks
        {"inf", {}},           // no special words in the integer form
        {"3 inf 4", {3}},
        {"", {}},
        {"abc 5", {}},
    };
    for (const intCase& c : cases)
        EXPECT_EQ(parseNumberList<std::int32_t>(c.text), c.expected) << "text '" << c.text << "'";
}

TEST(parseNumberList, floatForm)
{
    const floatCase cases[] = {
        {"40", {40.0f}},
        {"1.5", {1.5f}},
        {"2 inf -inf 3", {2.0f, kInf, -kInf, 3.0f}},
        {"-0.25 1e-3 ", {-0.25f, 0.001f}},
        {"nan", {}},
        {"1 nan 2", {1.0f}},
        {"12abc 4", {12.0f}},
        {"Inf", {}},           // only the exact lower-case words
        {"", {}},
    };
    for (const floatCase& c : cases)
        EXPECT_EQ(parseNumberList<float>(c.text), c.expected) << "text '" << c.text << "'";
}

} // namespace
