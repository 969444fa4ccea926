/*
 * Shows progress on a stream and passes it to a listener. Each advance adds its units under the
 * guard, and show then prints a full line, redraws the bar or stays silent, depending on
 * milestone, terminal and time since the last output. Anything printed over a bar has to clear it
 * first, which is why barWidth remembers how much of the line is in use.
 */
#include "pipeline/progressReporter.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>

#include "pipeline/processClock.h"

std::string durationText(std::int64_t ticks)
{
    // A negative duration shows as 0.0 s. Larger ones drop the smaller unit: 425 s gives "7 min 05
    // s", 3725 s gives "1 h 02 min".
    const double seconds = std::max(0.0, static_cast<double>(ticks) / 1e7);
    const long long whole = static_cast<long long>(seconds);
    char text[32];
    if (seconds < 60.0)
        std::snprintf(text, sizeof text, "%.1f s", seconds);
    else if (seconds < 3600.0)
        std::snprintf(text, sizeof text, "%lld min %02lld s", whole / 60, whole % 60);
    else
        std::snprintf(text, sizeof text, "%lld h %02lld min", whole / 3600, whole / 60 % 60);
    return text;
}

progressReporter::progressReporter(std::string task, double total, progressListener listener)
    : progressReporter(std::move(task), total, std::cout, ::isatty(1) != 0, readClockTicks)
{
    // Assigned here because a delegating constructor cannot initialise members itself.
    this->listener = std::move(listener);
}

// The start reading goes through this->clock, as the parameter has been moved from. It relies on
// clock being declared before start, and start before lastShown.
progressReporter::progressReporter(std::string task, double total, std::ostream& out, bool terminal,
                                   std::function<std::int64_t()> clock)
    : task(std::move(task)), total(total), out(out), terminal(terminal), clock(std::move(clock)),
      start(this->clock()), lastShown(start)
{
}

progressReporter::~progressReporter()
{
    std::lock_guard<std::mutex> lock(guard);
    clearBar();
    out << std::flush;
}

std::string progressReporter::line(std::int64_t now, const std::string& detail) const
{
    // A total of zero or less counts as complete, which avoids the division.
    const double share = total > 0.0 ? std::min(1.0, done / total) : 1.0;
    char percent[16];
    std::snprintf(percent, sizeof percent, "%.0f %%", 100.0 * share);
    const std::int64_t elapsed = now - start;
    std::string text = task + ": " + percent + " (" + detail + "), " + durationText(elapsed) + " elapsed";
    // Assumes the rest runs at the average pace so far: 25 % after 10 s leaves 10 * 0.75 / 0.25 =
    // 30 s. At a share of 0 there is no pace to go by.
    if (share > 0.0 && share < 1.0)
        text += ", about " + durationText(static_cast<std::int64_t>(std::llround(elapsed * (1.0 - share) / share))) +
                " left";
    return text;
}

void progressReporter::clearBar()
{
    if (barWidth == 0)
        return;
    out << '\r' << std::string(barWidth, ' ') << '\r';
    barWidth = 0;
}

void progressReporter::advance(double units, const std::string& detail, bool milestone)
{
    double doneNow;
    {
        std::lock_guard<std::mutex> lock(guard);
        // Taken under the lock, so the listener gets the total of this very advance; calls from
        // several threads may still reach it out of order.
        doneNow = done + units;
        show(units, detail, milestone);
    }
    // Outside the lock: a listener may wait for others (Python's interpreter lock).
    if (listener)
        listener(task, doneNow, total, detail);
}

void progressReporter::show(double units, const std::string& detail, bool milestone)
{
    done += units;
    const std::int64_t now = clock();
    if (milestone || (!terminal && now - lastShown >= lineIntervalTicks)) {
        clearBar();
        out << line(now, detail) << std::endl;
        lastShown = now;
        return;
    }
    if (!terminal || now - lastShown < redrawIntervalTicks)
        return;
    lastShown = now;
    constexpr int cells = 20;
    const double share = total > 0.0 ? std::min(1.0, done / total) : 1.0;
    const int filled = static_cast<int>(share * cells);
    const std::string bar = "[" + std::string(filled, '#') + std::string(cells - filled, '-') + "] " + line(now, detail);
    out << '\r' << bar;
    // Blanks cover the tail of a longer previous bar.
    if (bar.size() < barWidth)
        out << std::string(barWidth - bar.size(), ' ');
    out << std::flush;
    // Keeps the widest bar so far, so that clearBar erases every column used.
    barWidth = std::max(barWidth, bar.size());
}

void progressReporter::note(const std::string& line)
{
    std::lock_guard<std::mutex> lock(guard);
    clearBar();
    out << line << std::endl;
}
