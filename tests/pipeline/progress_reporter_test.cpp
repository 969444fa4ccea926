#include "pipeline/progressReporter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>

namespace {

constexpr std::int64_t second = 10000000;

std::size_t count(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Off a terminal (log files): milestones always, other updates one line per interval at most,
// with the share done, the time elapsed and the time left extrapolated from the pace so far.
TEST(progressReporter, logLinesAreRateLimitedAndMilestonesAlwaysShown)
{
    std::ostringstream out;
    std::int64_t now = 0;
    {
        progressReporter progress("Deconvolution", 100.0, out, false, [&] { return now; });
        for (int i = 1; i <= 40; ++i) {  // 40 iterations of 1 unit, 0.5 s each: 20 s
            now += second / 2;
            progress.advance(1.0, "iteration " + std::to_string(i));
        }
        now += second;
        progress.advance(10.0, "block 1 done", true);
    }
    const std::string text = out.str();
    EXPECT_EQ(text.find('\r'), std::string::npos);
    // 20 s at one line per 5 s: iterations 10, 20, 30 and 40.
    EXPECT_EQ(count(text, "\n"), 5u) << text;
    EXPECT_NE(text.find("Deconvolution: 10 % (iteration 10), 5.0 s elapsed, about 45.0 s left\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Deconvolution: 40 % (iteration 40), 20.0 s elapsed, about 30.0 s left\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Deconvolution: 50 % (block 1 done), 21.0 s elapsed, about 21.0 s left\n"), std::string::npos)
        << text;
}

// On a terminal: a bar redrawn in place at most ten times a second, giving way to other lines and
// cleared at the end; milestones stay as lines.
TEST(progressReporter, terminalBarIsRedrawnInPlaceAndGivesWay)
{
    std::ostringstream out;
    std::int64_t now = 0;
    {
        progressReporter progress("Writing", 4.0, out, true, [&] { return now; });
        progress.advance(1.0, "plane 1 of 4");  // too soon after the start: not drawn
        EXPECT_EQ(out.str(), "");
        now += second;
        progress.advance(1.0, "plane 2 of 4");
        EXPECT_EQ(out.str(), "\r[##########----------] Writing: 50 % (plane 2 of 4), 1.0 s elapsed, about 1.0 s left");
        const std::size_t width = out.str().size() - 1;
        progress.note("another line");
        EXPECT_EQ(out.str().substr(width + 1), "\r" + std::string(width, ' ') + "\ranother line\n");
        now += 3 * second;
        progress.advance(2.0, "last plane", true);
        EXPECT_EQ(count(out.str(), "Writing: 100 % (last plane), 4.0 s elapsed\n"), 1u) << out.str();
        now += second;
        progress.advance(0.0, "redrawn");
    }
    // The bar drawn last is cleared when the reporter ends.
    const std::string text = out.str();
    const std::size_t last = text.rfind("\r[");
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 1), "\r") << text;
}

TEST(progressReporter, durations)
{
    EXPECT_EQ(durationText(42 * second + second / 4), "42.2 s");
    EXPECT_EQ(durationText(185 * second), "3 min 05 s");
    EXPECT_EQ(durationText(7620 * second), "2 h 07 min");
    EXPECT_EQ(durationText(-5), "0.0 s");
}

}  // namespace
