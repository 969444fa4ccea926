// GPU discovery and block partition: FFT-friendly rounding, device filtering, partition
// dimension and block lengths.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pipeline/blockPartition.h"
#include "backend/gpuRuntime.h"
#include "pipeline/multiGPUblockController.h"

namespace {

TEST(goodFFTsizes, tableIsEveryProductOfPowersOfTwoWithOneThreeOrNine)
{
    std::vector<std::uint32_t> expected;
    for (std::uint32_t v = 1; v <= 8192; ++v) {
        std::uint32_t r = v;
        while (r % 2 == 0)
            r /= 2;
        // Once the twos are divided out, r is the odd part of v: 144 leaves 9 and is kept, while 5
        // and 27 stay as they are and are dropped. The vectors compare element by element, so the
        // table must also be ascending and free of duplicates.
        if (r == 1 || r == 3 || r == 9)
            expected.push_back(v);
    }
    EXPECT_EQ(std::vector<std::uint32_t>(goodFFTsizes, goodFFTsizes + numGoodFFTsizes), expected);
}

// Sizes above the table's last entry, 8192, come back unchanged in both directions. Rounding up
// never gives less than 2, even for 1, which is in the table; rounding down gives at least 1. For
// example 1025 goes up to 1152 = 128 * 9, and 8191 goes down to 6144 = 2048 * 3.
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

// The lambdas hold devices by reference and examined as a pointer, so both must outlive the
// returned queries. Every capability query records its ordinal, which lets a test count how many
// devices were looked at, not just how many were accepted.
deviceQueries fakeQueries(const std::vector<fakeDevice>& devices, std::vector<int>* examined)
{
    deviceQueries q;
    q.count = [&devices] { return static_cast<int>(devices.size()); };
    q.computeCapabilityMajor = [&devices, examined](int i) {
        examined->push_back(i);
        return devices.at(i).major;
    };
    q.drivesDisplay = [&devices](int i) { return devices.at(i).display; };
    q.totalMemory = [&devices](int i) { return devices.at(i).mem; };
    q.name = [](int i) { return "gpu" + std::to_string(i); };
    return q;
}

// The limit counts ordinals examined, not devices accepted: with maxGPUs 2, devices 0 and 1 are
// examined and only 0 is listed, although device 3 would qualify. Zero or a negative limit means
// no limit, and 9 stops at the four devices present. Major version 2 is accepted, 1 is not.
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
            // Discovery leaves the block length at 0; it is set by the later sizing step.
            EXPECT_EQ(r.maxSizeDimBlockPartition, 0u);
        }
        EXPECT_EQ(listed, c.listed) << "maxGPUs " << c.maxGPUs;
        EXPECT_EQ(static_cast<int>(examined.size()), c.examined) << "maxGPUs " << c.maxGPUs;
    }
}

TEST(gpuDiscovery, listAndDeviceWithMostMemory)
{
    multiGPUblockController c;
    EXPECT_EQ(c.deviceWithMostMemory(), -1);
    // Ordinal 4 sits at position 0, so the listing below shows that the stored ordinal is printed,
    // in list order, and not the position.
    c.GPUinfo = {{0, 4, "zero", 0}, {200, 1, "a", 0}, {300, 2, "b", 0}, {300, 3, "c", 0}};
    EXPECT_EQ(c.deviceWithMostMemory(), 2);  // the first of equals
    testing::internal::CaptureStdout();
    c.listGPUs();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Dev CUDA 4: zero with mem = 0 bytes\nDev CUDA 1: a with mem = 200 bytes\n"
              "Dev CUDA 2: b with mem = 300 bytes\nDev CUDA 3: c with mem = 300 bytes\n");
}

// Each dimension is judged by its longest PSF over all views, and the smallest of these wins. In
// the first case the maxima are 31, 35 and 101, giving dimension 0 with extent 31. Ties go to the
// lower dimension, as {64, 40, 40} gives 1.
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
        multiGPUblockController c;
        for (const auto& e : pc.psfs) {
            viewDims d;
            d.ndims = 3;
            for (int k = 0; k < 3; ++k)
                d.dims[k] = e[k];
            c.full_psf.dimsVec.push_back(d);
            // The image pointers stay null because the choice needs only the extents; the three
            // vectors grow together, one entry per view.
            c.full_psf.hostVec.push_back(nullptr);
            c.full_psf.deviceVec.push_back(nullptr);
        }
        // The return value is a status, 0 even without any PSF; the chosen dimension and extent
        // are left in the controller's fields.
        EXPECT_EQ(c.findBestBlockPartitionDimension(), 0);
        EXPECT_EQ(c.dimBlockPartition, pc.dim);
        EXPECT_EQ(c.psfExtentBlockPartition, pc.extent);
    }
}

TEST(blockPartition, blockLengthFromDeviceMemory)
{
    // Along y a plane has 1024 * 256 voxels, or 1,048,576 bytes as floats. The factor is 25 for
    // four views and 13 for one in the cases below, which both fit 4 * views + 9.
    const std::uint32_t J[3] = {1024, 2048, 256};
    // 4 GiB, 4 views, along y: 4,294,967,296 / (1,048,576 * 25) = 163 -> 144.
    EXPECT_EQ(maxBlockPartitionLength(4294967296ull, J, 1, 4), 144u);
    EXPECT_EQ(maxBlockPartitionLength(1000, J, 1, 4), 1u);  // too small still gets one plane
    const std::uint32_t tiny[3] = {1, 1, 1};
    // The axis is only one plane long here, so the result is what memory allows and is not cut to
    // the axis.
    EXPECT_EQ(maxBlockPartitionLength(4ull * 13 * 9000, tiny, 0, 1), 9000u);  // unrounded above 8192
    EXPECT_EQ(maxBlockPartitionLength(1ull << 50, tiny, 0, 1), 2147483647u);  // no 32-bit wrap
}

TEST(blockPartition, hostDeviceSizesAgainstMemoryReallyAvailable)
{
    if (gpu::deviceListKind() != gpu::backendKind::host)
        GTEST_SKIP() << "sizing of the host device only";
    multiGPUblockController c;
    c.numViews = 1;
    c.dimBlockPartition = 0;
    c.GPUinfo = {{1ull << 62, 0, "host", 0}};  // claims far more than any machine has
    c.full_img.hostVec.push_back(nullptr);
    c.full_img.deviceVec.push_back(nullptr);
    viewDims d;
    d.ndims = 3;
    d.dims[0] = 64;
    d.dims[1] = 64;
    d.dims[2] = 64;
    c.full_img.dimsVec.push_back(d);
    c.findMaxBlockPartitionSizeAllGPUs();
    EXPECT_EQ(c.Jsize[0], 64u);
    EXPECT_EQ(c.Jsize[2], 64u);
    // Jsize is filled by the sizing call above, so this must come after it. It gives the length
    // the claimed memory alone would allow, and the device's length must fall below that.
    const std::uint32_t claimed = maxBlockPartitionLength(1ull << 62, c.Jsize, 0, 1);
    EXPECT_GT(c.GPUinfo[0].maxSizeDimBlockPartition, 1u);
    EXPECT_LT(c.GPUinfo[0].maxSizeDimBlockPartition, claimed);

    // A result that alone exceeds the host's memory leaves room for nothing more than one plane.
    c.full_img.dimsVec[0].dims[0] = 1 << 20;
    // Only the extents change and no image is allocated: 2^20 * 2^20 * 2^12 voxels are 2^54 bytes
    // as floats.
    c.full_img.dimsVec[0].dims[1] = 1 << 20;
    c.full_img.dimsVec[0].dims[2] = 1 << 12;
    c.findMaxBlockPartitionSize(0);
    EXPECT_EQ(c.GPUinfo[0].maxSizeDimBlockPartition, 1u);
}

}  // namespace
