/*
 * Reads the steady clock in 100-ns ticks and turns the difference of two readings into a timing
 * line. The clock's zero point is arbitrary, so a single reading means nothing by itself.
 */
#include "pipeline/processClock.h"

#include <chrono>
#include <iostream>

std::int64_t readClockTicks()
{
    using ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
    // Monotonic so that a clock adjustment during a run cannot give negative durations.
    return std::chrono::duration_cast<ticks>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string tookMessage(std::int64_t startTicks, std::int64_t endTicks)
{
    // Part milliseconds are dropped: 12,345,678 ticks give "Took 1234 ms".
    return "Took " + std::to_string(ticksToMilliseconds(endTicks - startTicks)) + " ms";
}

std::string totalProcessMessage(std::int64_t startTicks, std::int64_t endTicks)
{
    return "Total process  took " + std::to_string(ticksToMilliseconds(endTicks - startTicks)) + " ms";
}

void printTook(std::int64_t startTicks)
{
    std::cout << tookMessage(startTicks, readClockTicks()) << std::endl;
}

void printTotalProcessTook(std::int64_t startTicks)
{
    std::cout << totalProcessMessage(startTicks, readClockTicks()) << std::endl;
}
