// Progress of a run for callers that show it (the programs print their step lines instead).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// done of total units (views, planes) of the named step; an empty one reports nothing.
using progressReport = std::function<void(const std::string& step, std::int64_t done, std::int64_t total)>;

inline void reportProgress(const progressReport& report, const std::string& step, std::int64_t done,
                           std::int64_t total)
{
    if (report)
        report(step, done, total);
}
