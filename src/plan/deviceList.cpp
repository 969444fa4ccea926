/*
 * Finds the devices a run can use and sets the block length each one takes. queryGPUs fills
 * GPUinfo, and the sizing methods then write into those records, so discovery has to come first.
 * Sizing takes a position in GPUinfo while the runtime is asked by ordinal, and the two differ
 * once a device has been skipped.
 */
#include "plan/deviceList.h"

#include <algorithm>
#include <iostream>

#include "backend/fftPlan.h"
#include "plan/blockPartition.h"

std::vector<GPUrecord> selectUsableGPUs(int maxGPUs, const deviceQueries& queries)
{
    const int n = queries.count();
    // The limit counts ordinals examined, not devices kept: with a limit of 2 and device 0 driving
    // a display, at most device 1 remains.
    const int count = maxGPUs <= 0 ? n : std::min(maxGPUs, n);
    std::vector<GPUrecord> usable;
    for (int i = 0; i < count; ++i) {
        const gpu::deviceProperties p = queries.info(i);
        // A display watchdog would kill long deconvolution kernels; a GPU the build has no code
        // for would fail its first kernel.
        if (p.capabilityMajor < 2 || !p.codeBuilt || p.drivesDisplay)
            continue;
        GPUrecord record;
        record.mem = p.totalMemory;
        record.devCUDA = i;
        record.devName = p.name;
        usable.push_back(record);
    }
    return usable;
}

void deviceList::queryGPUs(int maxGPUs)
{
    GPUinfo = selectUsableGPUs(maxGPUs, deviceQueries{gpu::deviceCount, gpu::deviceInfo});
}

void deviceList::listGPUs() const
{
    for (const GPUrecord& r : GPUinfo)
        std::cout << "Dev CUDA " << r.devCUDA << ": " << r.devName << " with mem = " << r.mem << " bytes" << std::endl;
}

std::int32_t deviceList::deviceWithMostMemory() const
{
    std::uint64_t best = 0;
    std::int32_t device = -1;
    for (const GPUrecord& r : GPUinfo) {
        // The strict comparison keeps the first of equals and passes over a device that reports 0
        // bytes.
        if (r.mem > best) {
            best = r.mem;
            device = r.devCUDA;
        }
    }
    return device;
}

void deviceList::findMaxBlockPartitionSize(std::size_t g, const std::uint32_t Jsize[3], int dimBlockPartition,
                                           const blockWorkload& work, std::int32_t blockPlanes)
{
    if (g >= GPUinfo.size() || dimBlockPartition < 0 || dimBlockPartition > 2)
        return;
    std::uint32_t length = std::max<std::uint32_t>(Jsize[dimBlockPartition], 1);
    if (gpu::deviceListKind() != gpu::backendKind::host) {
        // availableMemory makes the device current, where the work areas are asked for.
        const std::uint64_t freeBytes = gpu::availableMemory(GPUinfo[g].devCUDA);
        length = gpuBlockLength(freeBytes, Jsize, dimBlockPartition, work, gpu::fftWorkAreaBytes);
    }
    // The cap only shortens: 300 planes with blockPlanes 128 become 128, and a GPU length of 0,
    // when no block fits, stays 0.
    if (blockPlanes > 0)
        length = std::min(length, static_cast<std::uint32_t>(blockPlanes));
    GPUinfo[g].maxSizeDimBlockPartition = length;
}

void deviceList::findMaxBlockPartitionSizeAllGPUs(const std::uint32_t Jsize[3], int dimBlockPartition,
                                                  const blockWorkload& work, std::int32_t blockPlanes)
{
    for (std::size_t g = 0; g < GPUinfo.size(); ++g)
        findMaxBlockPartitionSize(g, Jsize, dimBlockPartition, work, blockPlanes);
}
