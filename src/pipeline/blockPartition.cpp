#include "pipeline/blockPartition.h"

#include <algorithm>
#include <iostream>
#include <limits>

#include "backend/gpuRuntime.h"
#include "backend/standardCUDAfunctions.h"

const std::uint32_t goodFFTsizes[numGoodFFTsizes] = {
    1,   2,   3,   4,   6,   8,    9,    12,   16,   18,   24,   32,   36,   48,   64,   72,   96,   128,
    144, 192, 256, 288, 384, 512, 576, 768, 1024, 1152, 1536, 2048, 2304, 3072, 4096, 4608, 6144, 8192};

std::uint32_t ceilToGoodFFTsize(std::uint32_t n)
{
    // The search starts at 2: an extent of 1 is never wanted for a transform.
    for (int k = 1; k < numGoodFFTsizes; ++k)
        if (goodFFTsizes[k] >= n)
            return goodFFTsizes[k];
    return n;
}

std::uint32_t floorToGoodFFTsize(std::uint32_t n)
{
    for (int k = 1; k < numGoodFFTsizes; ++k)
        if (goodFFTsizes[k] > n)
            return goodFFTsizes[k - 1];
    return n;
}

std::vector<GPUrecord> selectUsableGPUs(int maxGPUs, const deviceQueries& queries)
{
    const int n = queries.count();
    const int count = maxGPUs <= 0 ? n : std::min(maxGPUs, n);
    std::vector<GPUrecord> usable;
    for (int i = 0; i < count; ++i) {
        if (queries.computeCapabilityMajor(i) < 2)
            continue;
        // A display watchdog would kill long deconvolution kernels.
        if (queries.drivesDisplay(i))
            continue;
        GPUrecord record;
        record.mem = queries.totalMemory(i);
        record.devCUDA = i;
        record.devName = queries.name(i);
        record.maxSizeDimBlockPartition = 0;
        usable.push_back(record);
    }
    return usable;
}

std::uint32_t maxBlockPartitionLength(std::uint64_t mem, const std::uint32_t Jsize[3], int dimBlockPartition,
                                      int numViews)
{
    std::uint64_t sliceBytes = 4;
    for (int d = 0; d < 3; ++d)
        if (d != dimBlockPartition)
            sliceBytes *= Jsize[d];
    const std::uint64_t planeCost = sliceBytes * static_cast<std::uint64_t>(4 * std::max(numViews, 0) + 9);
    if (planeCost == 0)
        return 1;  // empty planes: any length fits, and nothing is computed
    // Tiny planes on a large device would overflow 32 bits; such blocks are used unrounded anyway.
    const std::uint64_t len =
        std::min<std::uint64_t>(mem / planeCost, static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()));
    return floorToGoodFFTsize(static_cast<std::uint32_t>(len));
}

// ---------------------------------------------------------------------------
// Controller members
// ---------------------------------------------------------------------------

void multiGPUblockController::queryGPUs(int maxGPUs)
{
    deviceQueries queries;
    queries.count = [] { return getNumDevicesCUDA(); };
    queries.computeCapabilityMajor = [](int i) { return getCUDAcomputeCapabilityMajorVersion(i); };
    queries.drivesDisplay = [](int i) { return isDeviceCUDAusedByDisplay(i); };
    queries.totalMemory = [](int i) { return static_cast<std::uint64_t>(getMemDeviceCUDA(i)); };
    queries.name = [](int i) {
        char name[257] = {};
        getNameDeviceCUDA(i, name);
        return std::string(name);
    };
    GPUinfo = selectUsableGPUs(maxGPUs, queries);
}

void multiGPUblockController::listGPUs() const
{
    for (const GPUrecord& r : GPUinfo)
        std::cout << "Dev CUDA " << r.devCUDA << ": " << r.devName << " with mem = " << r.mem << " bytes" << std::endl;
}

std::int32_t multiGPUblockController::deviceWithMostMemory() const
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

std::int32_t multiGPUblockController::findBestBlockPartitionDimension()
{
    std::uint32_t m[3] = {0, 0, 0};
    for (std::size_t i = 0; i < full_psf.hostVec.size() && i < full_psf.dimsVec.size(); ++i)
        for (int d = 0; d < 3; ++d)
            m[d] = std::max(m[d], static_cast<std::uint32_t>(full_psf.dimsVec[i].dims[d]));
    // The shortest PSF extent needs the least overlap between neighbouring blocks; ties go to
    // the lower dimension.
    dimBlockPartition = 0;
    psfExtentBlockPartition = m[0];
    if (m[1] < psfExtentBlockPartition) {
        dimBlockPartition = 1;
        psfExtentBlockPartition = m[1];
    }
    if (m[2] < psfExtentBlockPartition) {
        dimBlockPartition = 2;
        psfExtentBlockPartition = m[2];
    }
    return 0;
}

void multiGPUblockController::findMaxBlockPartitionSize(std::size_t g)
{
    if (g >= GPUinfo.size())
        return;
    for (int d = 0; d < 3; ++d)
        Jsize[d] = full_img.dimsVec.empty() ? 0 : static_cast<std::uint32_t>(full_img.dimsVec[0].dims[d]);

    std::uint64_t mem = GPUinfo[g].mem;
    if (gpu::deviceListKind() == gpu::backendKind::host) {
        // The "device" is this host: blocks share memory with the views, weights and PSFs already
        // held and with J, which is allocated only when the deconvolution starts. Size against
        // what is free now, less J, and keep a tenth back for FFT scratch and allocator slack.
        std::uint64_t available = std::min<std::uint64_t>(mem, getAvailableMemDeviceCUDA(GPUinfo[g].devCUDA));
        const std::uint64_t jBytes =
            J ? 0 : 4ull * static_cast<std::uint64_t>(Jsize[0]) * Jsize[1] * static_cast<std::uint64_t>(Jsize[2]);
        available = available > jBytes ? available - jBytes : 0;
        mem = available - available / 10;
    }
    GPUinfo[g].maxSizeDimBlockPartition = maxBlockPartitionLength(mem, Jsize, dimBlockPartition, numViews);
}

void multiGPUblockController::findMaxBlockPartitionSizeAllGPUs()
{
    for (std::size_t g = 0; g < GPUinfo.size(); ++g)
        findMaxBlockPartitionSize(g);
}
