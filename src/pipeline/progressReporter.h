// Progress of a long step with the time elapsed and the time left: on a terminal a bar redrawn in
// place, elsewhere (the log files of cluster jobs) one line every few seconds. Milestones (a view,
// a block or a slab done) always get a line of their own, so both kinds of output show them.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>

// Hears every advance of a reporter, for callers that show progress their own way (the Python
// package's bar): the task, the units done of the total, and where the work stands.
using progressListener =
    std::function<void(const std::string& task, double done, double total, const std::string& detail)>;

class progressReporter {
public:
    // Off a terminal at most one line per this many 100-ns ticks, milestones aside.
    static constexpr std::int64_t lineIntervalTicks = 5 * 10000000LL;
    // On a terminal the bar is redrawn at most this often.
    static constexpr std::int64_t redrawIntervalTicks = 1000000LL;

    // task (e.g. "Deconvolution") over total units of work, on standard output, as a bar when that
    // is a terminal, and to listener when there is one.
    progressReporter(std::string task, double total, progressListener listener = {});
    // The same on out, clock giving 100-ns ticks.
    progressReporter(std::string task, double total, std::ostream& out, bool terminal,
                     std::function<std::int64_t()> clock);
    // Clears a bar still drawn.
    ~progressReporter();
    progressReporter(const progressReporter&) = delete;
    progressReporter& operator=(const progressReporter&) = delete;

    // units more are done; detail says where the work stands ("block 2 of 3, iteration 17 of 40").
    // Safe to call from several threads.
    void advance(double units, const std::string& detail, bool milestone = false);
    // Another line printed while the reporter may have a bar drawn: the bar gives way to it.
    void note(const std::string& line);

private:
    const std::string task;
    const double total;
    std::ostream& out;
    const bool terminal;
    const std::function<std::int64_t()> clock;
    progressListener listener;
    const std::int64_t start;
    std::mutex guard;
    double done = 0.0;
    std::int64_t lastShown;
    std::size_t barWidth = 0;  // characters of the bar on screen; 0: none drawn

    // Adds units to what is done and shows it; under guard.
    void show(double units, const std::string& detail, bool milestone);
    // "<task>: <percent> (<detail>), <elapsed> elapsed, about <left> left" for the state now.
    std::string line(std::int64_t now, const std::string& detail) const;
    void clearBar();
};

// "4.2 s", "3 min 05 s" or "2 h 07 min" for a duration in 100-ns ticks.
std::string durationText(std::int64_t ticks);
