// FFT-friendly extents and the pieces of GPU discovery and block sizing that do not need a
// device: the controller members (queryGPUs, findMaxBlockPartitionSize, ...) are built on them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pipeline/multiGPUblockController.h"

// Sizes 2^a, 3 * 2^a and 9 * 2^a up to 8192, increasing: extents the FFTs handle fast.
constexpr int numGoodFFTsizes = 36;
extern const std::uint32_t goodFFTsizes[numGoodFFTsizes];

// Smallest table size >= n, at least 2; n itself above 8192.
std::uint32_t ceilToGoodFFTsize(std::uint32_t n);
// Largest table size <= n, at least 1; n itself from 8192 on.
std::uint32_t floorToGoodFFTsize(std::uint32_t n);

// What discovery asks about each device ordinal. queryGPUs passes the device utilities.
struct deviceQueries {
    std::function<int()> count;
    std::function<int(int)> computeCapabilityMajor;
    std::function<bool(int)> drivesDisplay;
    std::function<std::uint64_t(int)> totalMemory;
    std::function<std::string(int)> name;
};

// Examines ordinals 0 ... min(maxGPUs, count) - 1 (all when maxGPUs <= 0) and keeps those with
// compute capability 2 or more that drive no display.
std::vector<GPUrecord> selectUsableGPUs(int maxGPUs, const deviceQueries& queries);

// Block length along the partition dimension that fits mem bytes: every plane across it costs
// 4 * numViews + 9 float planes of workspace. Rounded down to an FFT-friendly size, at least 1.
std::uint32_t maxBlockPartitionLength(std::uint64_t mem, const std::uint32_t Jsize[3], int dimBlockPartition,
                                      int numViews);
