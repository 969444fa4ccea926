// GPU discovery and block partition: FFT-friendly rounding, device filtering, partition
// dimension and block lengths.
#include <gtest/gtest.h>

#include <algorithm>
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
    bool codeBuilt = true;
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
        p.codeBuilt = devices.at(i).codeBuilt;
        p.totalMemory = devices.at(i).mem;
        p.name = "gpu" + std::to_string(i);
        return p;
    };
    return q;
}

TEST(gpuDiscovery, skipsOldDisplayAndUnbuiltDevicesAndLimitsOrdinals)
{
    // Ordinal 4 is a GPU the build has no code for (say 6.1 in a build for 7.5 and later).
    const std::vector<fakeDevice> devices = {
        {3, false, 100}, {1, false, 300}, {5, true, 400}, {2, false, 200}, {6, false, 500, false}};
    struct limitCase {
        int maxGPUs;
        std::vector<int> listed;
        int examined;
    };
    const limitCase cases[] = {{-1, {0, 3}, 5}, {0, {0, 3}, 5}, {1, {0}, 1}, {2, {0}, 2}, {3, {0}, 3}, {9, {0, 3}, 5}};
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
        std::vector<volumeExtents> psfs;
        for (const std::vector<std::int64_t>& psf : pc.psfs)
            psfs.push_back({psf[0], psf[1], psf[2]});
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

// A fake GPU whose free memory and FFT work areas are given. Blocks of J = 256 x L x 128 along y,
// 4 views with weights: per plane of L, nVox = 32768 and a spectrum Nr = 32768 + 2 * 128 = 33024
// floats. The engine holds 4 PSF spectra, the estimate and 4 views; the standard update, while
// it prepares, the 4 weights and their sum (more than, iterating, a byte a voxel for each view's
// share, 2 spectra and 1 volume): 4 * (4 * 33024 + 32768 + 4 * 32768 + 5 * 32768) = 1,839,104
// bytes a plane; the sequential update with total variation keeps the weights, and iterating
// takes 1 spectrum and 3 volumes: 4 * (5 * 33024 + 12 * 32768) = 2,233,344. Each of the two FFT
// plans takes a work area of 8 bytes a voxel here: 524,288 bytes a plane.
TEST(blockPartition, gpuBlockLengthFromFreeMemoryLessWorkAreasAndReserve)
{
    const std::uint32_t J[3] = {256, 512, 128};
    const auto workArea = [](const std::uint32_t dims[3]) { return 8ull * dims[0] * dims[1] * dims[2]; };
    const blockWorkload standard{4, true, false, deconvolutionUpdate::standard};
    const blockWorkload sequentialTV{4, true, true, deconvolutionUpdate::sequential};
    const std::uint64_t standardPlane = 1839104 + 524288, sequentialPlane = 2233344 + 524288;
    const struct {
        std::uint64_t freeBytes;
        blockWorkload work;
        std::uint32_t length;
    } cases[] = {
        {gpuMemoryReserve + 512 * standardPlane, standard, 512},  // the whole axis, exactly
        {gpuMemoryReserve + 511 * standardPlane, standard, 384},  // else an FFT-friendly length
        {gpuMemoryReserve + 100 * standardPlane, standard, 96},
        {gpuMemoryReserve + 1 * standardPlane, standard, 1},
        {gpuMemoryReserve + standardPlane - 1, standard, 0},  // nothing fits
        {gpuMemoryReserve / 2, standard, 0},
        {gpuMemoryReserve + 512 * standardPlane, sequentialTV, 384},
        {gpuMemoryReserve + 512 * sequentialPlane, sequentialTV, 512},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gpuBlockLength(c.freeBytes, J, 1, c.work, workArea), c.length) << c.freeBytes;
    // The partition dimension decides which extent is cut.
    EXPECT_EQ(gpuBlockLength(gpuMemoryReserve + 512 * standardPlane, J, 0, standard, workArea), 256u);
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
        list.findMaxBlockPartitionSizeAllGPUs(J, c.d, blockWorkload{4, true, false, deconvolutionUpdate::standard},
                                              c.blockPlanes);
        EXPECT_EQ(list.GPUinfo[0].maxSizeDimBlockPartition, c.length)
            << c.claimedMemory << " bytes, dimension " << c.d << ", blockPlanes " << c.blockPlanes;
    }
}

}  // namespace

// What deconvolving on the host device takes beside what the run holds, counted by hand for 2
// weighted views of a 16 x 8 x 4 frame cut along z (standard update, one spectrum per view): a
// block of d planes has n = 128 d voxels and spectra of Nr = n + 16 d floats; the engine holds 2
// spectra, the transforms' scratch spectrum and the estimate (plus 2 views when they are copied)
// and, iterating, a byte a voxel for
// the share of each view, 2 spectra and a volume (its copied weights and their sum, 3 n floats,
// are less); the result is 512 floats. The run (available: what is usable when it deconvolves) and
// --check (what will be usable then) refuse through the same line.
TEST(blockPartition, hostDeconvolutionNeedAndItsRefusal)
{
    const std::uint32_t J[3] = {16, 8, 4};
    const blockWorkload work{2, true, false, deconvolutionUpdate::standard};
    const struct {
        std::uint32_t maxLength;
        std::uint64_t bytes;  // 4 (3 Nr + n [+ 2 n] + 2 Nr + n) + 2 n + 2048
    } needs[] = {
        {4, 4 * (1728 + 512 + 1152 + 512) + 1024 + 2048},        // the whole frame (or slab): views moved in
        {2, 4 * (864 + 256 + 512 + 576 + 256) + 512 + 2048},     // a cut block copies them
        {100, 4 * (1728 + 512 + 1152 + 512) + 1024 + 2048},
    };
    for (const auto& c : needs) {
        const hostBlockNeed need = hostDeconvolutionNeed(J, 2, c.maxLength, work);
        EXPECT_EQ(need.bytes(), c.bytes) << c.maxLength;
        EXPECT_EQ(need.blockDims[2], std::min<std::uint32_t>(4, c.maxLength));
        const struct {
            std::uint64_t available;
            bool refused;
        } decisions[] = {{0, true}, {c.bytes - 1, true}, {c.bytes, false}, {c.bytes + 1, false}, {UINT64_MAX, false}};
        for (const auto& decision : decisions)
            EXPECT_EQ(!hostBlockMemoryRefusal(need, decision.available).empty(), decision.refused)
                << c.bytes << " bytes, " << decision.available << " available";
    }
    EXPECT_EQ(hostBlockMemoryRefusal(hostDeconvolutionNeed(J, 2, 2, work), 1000),
              "ERROR: not enough memory: the deconvolution of blocks of 16 x 8 x 2 voxels and its result need 12416 "
              "bytes, available 1000 bytes (blockPlanes or tarvane_slabs cut smaller blocks)");
}
