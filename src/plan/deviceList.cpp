#include "plan/deviceList.h"

#include <algorithm>
#include <iostream>

#include "plan/blockPartition.h"

std::vector<GPUrecord> selectUsableGPUs(int maxGPUs, const deviceQueries& queries)
{
    const int n = queries.count();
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
        if (r.mem > best) {
            best = r.mem;
            device = r.devCUDA;
        }
    }
    return device;
}

void deviceList::findMaxBlockPartitionSize(std::size_t g, const std::uint32_t Jsize[3], int dimBlockPartition,
                                           int numViews, int volumesPerView, std::uint64_t hostAvailable)
{
    if (g >= GPUinfo.size())
        return;
    std::uint64_t mem = GPUinfo[g].mem;
    if (gpu::deviceListKind() == gpu::backendKind::host)
        mem = hostBlockMemory(mem, hostAvailable, 4ull * Jsize[0] * Jsize[1] * std::uint64_t(Jsize[2]));
    GPUinfo[g].maxSizeDimBlockPartition = maxBlockPartitionLength(mem, Jsize, dimBlockPartition, numViews, volumesPerView);
}
