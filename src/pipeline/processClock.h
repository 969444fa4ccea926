// Wall-clock timings of the drivers: readings in 100-nanosecond ticks,
// reported as whole milliseconds.
#pragma once

#include <cstdint>
#include <string>

// Current reading of a monotonic clock in 100-ns ticks.
std::int64_t readClockTicks();

// Ticks to whole milliseconds, truncated toward zero.
constexpr std::int64_t ticksToMilliseconds(std::int64_t ticks)
{
    return ticks / 10000;
}

// "Took <ms> ms" for the time between two readings.
std::string tookMessage(std::int64_t startTicks, std::int64_t endTicks);
// "Total process  took <ms> ms" for the time between two readings.
std::string totalProcessMessage(std::int64_t startTicks, std::int64_t endTicks);

// Print the messages above (ending now) to standard output as one flushed line.
void printTook(std::int64_t startTicks);
void printTotalProcessTook(std::int64_t startTicks);
