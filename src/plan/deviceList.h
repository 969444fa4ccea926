// The devices a run uses and the block length each of them can hold.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "backend/gpuRuntime.h"
#include "plan/blockPartition.h"
#include "plan/gpuRecord.h"

// What discovery asks about the device list. deviceList::queryGPUs asks the runtime layer.
struct deviceQueries {
    std::function<int()> count;
    std::function<gpu::deviceProperties(int)> info;
};

// Examines ordinals 0 ... min(maxGPUs, count) - 1 (all when maxGPUs <= 0) and keeps those with
// compute capability 2 or more that drive no display and that the build has code for.
std::vector<GPUrecord> selectUsableGPUs(int maxGPUs, const deviceQueries& queries);

struct deviceList {
    std::vector<GPUrecord> GPUinfo;

    // Usable devices among the first maxGPUs ordinals (all when maxGPUs <= 0).
    void queryGPUs(int maxGPUs);
    // "Dev CUDA <ordinal>: <name> with mem = <bytes> bytes", one line per device.
    void listGPUs() const;
    // Ordinal of the device with the most memory (the first of equals); -1 when there is none.
    std::int32_t deviceWithMostMemory() const;
    // Block length device g takes for a result of extents Jsize, at most blockPlanes planes when
    // that is above 0. The host device takes the whole dimension: its blocks never depend on the
    // memory free at the moment, so that a run gives the same bytes wherever it fits (one that
    // does not fit is refused before it computes). A GPU takes the longest block its free memory
    // holds now beside the FFT work areas and a reserve (gpuBlockLength).
    void findMaxBlockPartitionSize(std::size_t g, const std::uint32_t Jsize[3], int dimBlockPartition,
                                   const blockWorkload& work, std::int32_t blockPlanes = 0);
    void findMaxBlockPartitionSizeAllGPUs(const std::uint32_t Jsize[3], int dimBlockPartition,
                                          const blockWorkload& work, std::int32_t blockPlanes = 0);
};
