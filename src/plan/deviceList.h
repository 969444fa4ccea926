// The devices a run uses and the block length each of them can hold.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "backend/gpuRuntime.h"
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
    // Block length device g can hold for a result of extents Jsize, the engine holding
    // volumesPerView block volumes per view (engineVolumesPerView). On the host device blocks
    // share memory with everything the run holds: they are sized against hostAvailable, the host
    // memory left beside what the run holds, less the result.
    void findMaxBlockPartitionSize(std::size_t g, const std::uint32_t Jsize[3], int dimBlockPartition, int numViews,
                                   int volumesPerView, std::uint64_t hostAvailable);
};
