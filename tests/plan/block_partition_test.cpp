// GPU discovery and block partition: FFT-friendly rounding, device filtering, partition
// dimension and block lengths.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "backend/gpuRuntime.h"
#include "plan/blockPartition.h"
#include "plan/deviceList.h"

namespace {

TEST(goodFFTsizes, tableIsEveryProductOfPowersOfTwoWithOneThreeOrNine)
{
    std::vector<std::uint32_t> expected;
    for (std::uint32_t v = 1; v <= 8192; ++v) {
        std::uint32_t r = v;
        while (r % 2 == 0)
            r /= 2;
        if (r == 1 || r == 3 || r == 9)
            expected.push_back(v);
    }
    EXPECT_EQ(std::vector<std::uint32_t>(goodFFTsizes, goodFFTsizes + numGoodFFTsizes), expected);
}

TEST(goodFFTsizes, rounding)
{
    const std::map<std::uint32_t, std::uint32_t> ceilCases = {{0, 2},    {1, 2},       {2, 2},      {5, 6},
                                                              {253, 256}, {1025, 1152}, {8192, 8192}, {9000, 9000}};
    for (const auto& [n, want] : ceilCases)
        EXPECT_EQ(ceilToGoodFFTsize(n), want) << n;
    const std::map<std::uint32_t, std::uint32_t> floorCases = {{0, 1},       {1, 1},       {5, 4},        {163, 144},
                                                               {8191, 6144}, {8192, 8192}, {10000, 10000}};
    for (const auto& [n, want] : floorCases)
        EXPECT_EQ(floorToGoodFFTsize(n), want) << n;
}

struct fakeDevice {
    int major;
    bool display;
    std::uint64_t mem;
};

deviceQueries fakeQueries(const std::vector<fakeDevice>& devices, std::vector<int>* examined)
{
    deviceQueries q;
    q.count = [&devices] { return static_cast<int>(devices.size()); };
    q.info = [&devices, examined](int i) {
        examined->push_back(i);
        gpu::deviceProperties p;
        p.capabilityMajor = devices.at(i).major;
        p.drivesDisplay = devices.at(i).display;
        p.totalMemory = devices.at(i).mem;
        p.name = "gpu" + std::to_string(i);
        return p;
    };
    return q;
}

TEST(gpuDiscovery, skipsOldAndDisplayDevicesAndLimitsOrdinals)
{
    const std::vector<fakeDevice> devices = {{3, false, 100}, {1, false, 300}, {5, true, 400}, {2, false, 200}};
    struct limitCase {
        int maxGPUs;
        std::vector<int> listed;
        int examined;
    };
    const limitCase cases[] = {{-1, {0, 3}, 4}, {0, {0, 3}, 4}, {1, {0}, 1}, {2, {0}, 2}, {3, {0}, 3}, {9, {0, 3}, 4}};
    for (const limitCase& c : cases) {
        std::vector<int> examined;
        const std::vector<GPUrecord> found = selectUsableGPUs(c.maxGPUs, fakeQueries(devices, &examined));
        std::vector<int> listed;
        for (const GPUrecord& r : found) {
            listed.push_back(r.devCUDA);
            EXPECT_EQ(r.devName, "gpu" + std::to_string(r.devCUDA));
            EXPECT_EQ(r.mem, devices[r.devCUDA].mem);
            EXPECT_EQ(r.maxSizeDimBlockPartition, 0u);
        }
        EXPECT_EQ(listed, c.listed) << "maxGPUs " << c.maxGPUs;
        EXPECT_EQ(static_cast<int>(examined.size()), c.examined) << "maxGPUs " << c.maxGPUs;
    }
}

TEST(gpuDiscovery, listAndDeviceWithMostMemory)
{
    deviceList c;
    EXPECT_EQ(c.deviceWithMostMemory(), -1);
    c.GPUinfo = {{0, 4, "zero", 0}, {200, 1, "a", 0}, {300, 2, "b", 0}, {300, 3, "c", 0}};
    EXPECT_EQ(c.deviceWithMostMemory(), 2);  // the first of equals
    testing::internal::CaptureStdout();
    c.listGPUs();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Dev CUDA 4: zero with mem = 0 bytes\nDev CUDA 1: a with mem = 200 bytes\n"
              "Dev CUDA 2: b with mem = 300 bytes\nDev CUDA 3: c with mem = 300 bytes\n");
}

TEST(blockPartition, dimensionWherePSFsAreShortest)
{
    struct psfCase {
        std::vector<std::vector<std::int64_t>> psfs;
        int dim;
        std::uint32_t extent;
    };
    const psfCase cases[] = {
        {{{31, 31, 101}, {25, 35, 81}}, 0, 31},
        {{{41, 41, 41}}, 0, 41},
        {{{64, 40, 40}}, 1, 40},
        {{{64, 50, 40}, {10, 20, 30}}, 2, 40},
        {{}, 0, 0},
    };
    for (const psfCase& pc : cases) {
        multiviewImage<float> psfs;
        psfs.resize(pc.psfs.size());
        for (std::size_t i = 0; i < pc.psfs.size(); ++i) {
            viewDims d;
            d.ndims = 3;
            for (int k = 0; k < 3; ++k)
                d.dims[k] = pc.psfs[i][k];
            psfs.setDims(i, d);
        }
        const blockPartition p = findBestBlockPartitionDimension(psfs);
        EXPECT_EQ(p.dimBlockPartition, pc.dim);
        EXPECT_EQ(p.psfExtentBlockPartition, pc.extent);
    }
}

TEST(blockPartition, resultTakesTheExtentsOfViewZero)
{
    multiviewImage<float> views;
    std::uint32_t J[3] = {9, 9, 9};
    resultExtents(views, J);
    EXPECT_EQ(J[0] + J[1] + J[2], 0u);
    views.resize(2);
    viewDims d;
    d.ndims = 3;
    d.dims[0] = 48;
    d.dims[1] = 36;
    d.dims[2] = 20;
    views.setDims(0, d);
    resultExtents(views, J);
    EXPECT_EQ(J[0], 48u);
    EXPECT_EQ(J[1], 36u);
    EXPECT_EQ(J[2], 20u);
}

TEST(blockPartition, blockLengthFromDeviceMemory)
{
    const std::uint32_t J[3] = {1024, 2048, 256};
    // 4 GiB, 4 views, along y: 4,294,967,296 / (1,048,576 * 25) = 163 -> 144.
    EXPECT_EQ(maxBlockPartitionLength(4294967296ull, J, 1, 4), 144u);
    EXPECT_EQ(maxBlockPartitionLength(1000, J, 1, 4), 1u);  // too small still gets one plane
    const std::uint32_t tiny[3] = {1, 1, 1};
    EXPECT_EQ(maxBlockPartitionLength(4ull * 13 * 9000, tiny, 0, 1), 9000u);  // unrounded above 8192
    EXPECT_EQ(maxBlockPartitionLength(1ull << 50, tiny, 0, 1), 2147483647u);  // no 32-bit wrap
}

// The host device's blocks never depend on memory: the whole dimension, whatever the device
// claims or the machine has free, unless blockPlanes caps it.
TEST(blockPartition, hostDeviceTakesTheWholeDimensionUnlessCapped)
{
    if (gpu::deviceListKind() != gpu::backendKind::host)
        GTEST_SKIP() << "sizing of the host device only";
    const std::uint32_t J[3] = {64, 48, 40};
    const struct {
        std::uint64_t claimedMemory;
        int d;
        std::int32_t blockPlanes;
        std::uint32_t length;
    } cases[] = {
        {1ull << 62, 0, 0, 64}, {1000, 0, 0, 64}, {1000, 1, 0, 48}, {1ull << 62, 2, 0, 40},
        {1000, 1, 20, 20},      {1ull << 62, 1, 48, 48}, {1ull << 62, 1, 100, 48}, {1000, 0, 1, 1},
    };
    for (const auto& c : cases) {
        deviceList list;
        list.GPUinfo = {{c.claimedMemory, 0, "host", 0}};
        list.findMaxBlockPartitionSizeAllGPUs(J, c.d, 4, c.blockPlanes);
        EXPECT_EQ(list.GPUinfo[0].maxSizeDimBlockPartition, c.length)
            << c.claimedMemory << " bytes, dimension " << c.d << ", blockPlanes " << c.blockPlanes;
    }
}

}  // namespace
