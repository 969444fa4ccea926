#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "backend/error.h"
#include "pipeline/blockScheduler.h"
#include "statusOf.h"

namespace {

constexpr std::int64_t volumeDims[3] = {64, 20, 12};
constexpr std::int64_t psfDims[3] = {7, 7, 7};
constexpr std::int64_t overlap = 4;  // planes of data beyond a block's claim along x; no guard

std::vector<float> gaussianPSF(float sx, float sy, float sz)
{
    std::vector<float> psf(psfDims[0] * psfDims[1] * psfDims[2]);
    for (std::int64_t z = 0; z < psfDims[2]; ++z)
        for (std::int64_t y = 0; y < psfDims[1]; ++y)
            for (std::int64_t x = 0; x < psfDims[0]; ++x) {
                const float dx = x - 3.0f, dy = y - 3.0f, dz = z - 3.0f;
                psf[x + psfDims[0] * (y + psfDims[1] * z)] =
                    std::exp(-0.5f * (dx * dx / (sx * sx) + dy * dy / (sy * sy) + dz * dz / (sz * sz)));
            }
    return psf;
}

void appendView(multiviewImage<float>& container, const std::vector<float>& data, const std::int64_t dims[3])
{
    container.resize(container.size() + 1);
    container.setImage(container.size() - 1, data.data(), dims);
}

// Two views of random beads on a background of 100, each with its own weights and PSF, already in
// the output frame.
struct blockInputs {
    multiviewImage<float> img, weights, psf;
    blockInputs()
    {
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        const std::size_t n = volumeDims[0] * volumeDims[1] * volumeDims[2];
        for (int v = 0; v < 2; ++v) {
            std::vector<float> view(n), w(n);
            for (std::size_t i = 0; i < n; ++i) {
                view[i] = 100.0f + (unit(rng) < 0.05f ? 500.0f * unit(rng) : 10.0f * unit(rng));
                w[i] = 0.1f + unit(rng);
            }
            appendView(img, view, volumeDims);
            appendView(weights, w, volumeDims);
            appendView(psf, v == 0 ? gaussianPSF(1.0f, 1.0f, 2.0f) : gaussianPSF(2.0f, 1.0f, 1.0f), psfDims);
        }
    }
};

// The block scheduler of the inputs with numIter iterations, partition along dimension d.
blockScheduler schedulerOf(blockInputs& in, int numIter, int d = 0)
{
    blockPartition partition;
    partition.dimBlockPartition = d;
    partition.psfExtentBlockPartition = static_cast<std::uint32_t>(psfDims[d]);
    partition.overlap = overlap;
    deconvolutionSettings settings;
    settings.numIter = numIter;
    settings.lambdaTV = 0.0f;
    return blockScheduler(in.img, in.weights, in.psf, 2, partition, settings);
}

std::vector<GPUrecord> devicesWithBlocks(const std::vector<std::uint32_t>& blockLengths)
{
    std::vector<GPUrecord> devices;
    for (std::uint32_t length : blockLengths)
        devices.push_back(GPUrecord{0, 0, "test device", length});
    return devices;
}

std::vector<float> runBlocks(int numIter, const std::vector<std::uint32_t>& blockLengths, int* status = nullptr)
{
    blockInputs in;
    fusedVolume result;
    const int code =
        statusOf([&] { schedulerOf(in, numIter).runMultiviewDeconvolution(devicesWithBlocks(blockLengths), result); });
    if (status != nullptr)
        *status = code;
    if (code != 0)
        return {};
    EXPECT_EQ(result.Jsize[0], static_cast<std::uint32_t>(volumeDims[0]));
    EXPECT_EQ(result.Jsize[2], static_cast<std::uint32_t>(volumeDims[2]));
    return std::vector<float>(result.J.get(), result.J.get() + volumeDims[0] * volumeDims[1] * volumeDims[2]);
}

// Without iterations the result is the weighted mean of the views, voxel by voxel: blocks of any
// length stitch to exactly the one-block result.
TEST(BlockWorker, WeightedMeanIsIndependentOfTheBlocks)
{
    const std::vector<float> whole = runBlocks(0, {64});
    ASSERT_FALSE(whole.empty());
    for (const std::vector<std::uint32_t>& lengths :
         {std::vector<std::uint32_t>{32}, std::vector<std::uint32_t>{16}, std::vector<std::uint32_t>{24, 12}}) {
        EXPECT_EQ(runBlocks(0, lengths), whole) << "first block length " << lengths[0];
    }
}

// With iterations every block sees only `overlap` (4) planes beyond its claim, while each
// iteration blurs and correlates once (reach 2 x 3 planes): after k iterations a claimed plane
// next to a seam depends on 6k planes of context. So the result differs from the one-block
// result near the seams, by what the missing planes would have contributed to the multiplicative
// update (2.1 % of the peak here, 5 iterations). Planes more than 2 x overlap from any seam
// agree to rounding; a stitching fault (a shifted or missing plane) breaks both bounds by far.
// The volume's own ends are left out: there the one-block FFTs wrap around the volume, the
// blocks' FFTs around the block, and neither is the better reference.
TEST(BlockWorker, SeveralBlocksStayCloseToOneBlock)
{
    const int numIter = 5;
    const std::vector<float> whole = runBlocks(numIter, {64});
    const std::vector<float> blocks = runBlocks(numIter, {32});  // chunk 24: claims [0,28) [28,52) [52,64)
    ASSERT_EQ(blocks.size(), whole.size());
    const float peak = *std::max_element(whole.begin(), whole.end());
    const std::int64_t seams[2] = {28, 52};
    double nearSeams = 0.0, elsewhere = 0.0;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        const std::int64_t x = static_cast<std::int64_t>(i % volumeDims[0]);
        if (x < 2 * overlap || x >= volumeDims[0] - 2 * overlap)
            continue;
        const double difference = std::fabs(blocks[i] - whole[i]) / peak;
        const bool near = std::abs(x - seams[0]) <= 2 * overlap || std::abs(x - seams[1]) <= 2 * overlap;
        double& worst = near ? nearSeams : elsewhere;
        worst = std::max(worst, difference);
    }
    std::cout << "largest difference to the one-block result, relative to the peak: " << nearSeams
              << " near the seams, " << elsewhere << " elsewhere" << std::endl;
    EXPECT_LT(nearSeams, 0.05);
    EXPECT_LT(elsewhere, 1e-3);
}

// A block that is the only one and spans the whole volume uses the views and weights themselves:
// they move into the engine and are released with it. A block that can hold the whole volume is
// that block: it claims every plane, with no second, padded block. Any other first block copies
// them, since later blocks read them.
TEST(BlockWorker, OnlyTheOneWholeVolumeBlockTakesTheInputs)
{
    const std::vector<float> weightedMean = runBlocks(0, {32});
    const struct {
        std::uint32_t blockLength;
        bool taken;
    } cases[] = {{72, true}, {64, true}, {32, false}};  // chunks 64 (one claim), 64 (one claim), 24
    for (const auto& c : cases) {
        blockInputs in;
        fusedVolume result;
        schedulerOf(in, 0).runMultiviewDeconvolution(devicesWithBlocks({c.blockLength}), result);
        EXPECT_EQ(std::vector<float>(result.J.get(), result.J.get() + weightedMean.size()), weightedMean)
            << c.blockLength;
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(in.img.host(i) == nullptr, c.taken) << c.blockLength << ", view " << i;
            EXPECT_EQ(in.weights.host(i) == nullptr, c.taken) << c.blockLength << ", weights " << i;
            EXPECT_EQ(in.img.dims(i).dims[0], volumeDims[0]) << "the extents stay";
        }
    }
}

TEST(BlockWorker, DeviceTooSmallForItsPaddingLeavesTheWorkToOthers)
{
    const std::vector<float> whole = runBlocks(0, {64});
    testing::internal::CaptureStdout();
    const std::vector<float> result = runBlocks(0, {8, 16});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("WARNING: device CUDA 0 with GPU test device cannot process enough effective planes after "
                       "padding  (chunkSize = 0)"),
              std::string::npos);
    EXPECT_EQ(result, whole);
}

TEST(BlockWorker, NoDeviceTakingABlockIsAnError)
{
    for (const std::vector<std::uint32_t>& lengths : {std::vector<std::uint32_t>{}, std::vector<std::uint32_t>{8, 4}}) {
        int status = 0;
        testing::internal::CaptureStdout();
        runBlocks(0, lengths, &status);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, tarvane::exitCode(tarvane::status::incomplete));
        EXPECT_NE(out.find("ERROR: runMultiviewDeconvolution: 0 of 64 planes"), std::string::npos) << out;
    }
}

std::size_t linesStartingWith(const std::string& out, const std::string& prefix)
{
    std::size_t count = 0;
    for (std::size_t at = 0; at < out.size(); at = out.find('\n', at) + 1) {
        count += out.compare(at, prefix.size(), prefix) == 0;
        if (out.find('\n', at) == std::string::npos)
            break;
    }
    return count;
}

// Devices that cannot prepare their workspace each warn and leave the planes; the planes left
// undone are the run's one error line.
TEST(BlockWorker, DevicesThatCannotPrepareWarnAndTheUndonePlanesAreTheOneError)
{
    blockInputs in;
    const std::vector<float> zeros(psfDims[0] * psfDims[1] * psfDims[2], 0.0f);
    in.psf.setImage(1, zeros.data(), psfDims);
    fusedVolume result;
    testing::internal::CaptureStdout();
    const int status =
        statusOf([&] { schedulerOf(in, 1).runMultiviewDeconvolution(devicesWithBlocks({32, 64}), result); });
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, tarvane::exitCode(tarvane::status::incomplete));
    EXPECT_EQ(linesStartingWith(out, "ERROR: "), 1u) << out;
    EXPECT_NE(out.find("ERROR: runMultiviewDeconvolution: 0 of 64 planes"), std::string::npos) << out;
    EXPECT_EQ(linesStartingWith(out, "WARNING: device CUDA 0 cannot prepare its deconvolution workspace: "
                                     "multiviewDeconvolution<imgType>::allocate_workspace(): PSF of view 1 sums to 0"),
              2u)
        << out;
}

// The worker's failure reaches the thread that runs the workers, with the status of the run.
TEST(BlockWorker, PartitionAlongZIsRefusedWithStatus3)
{
    blockInputs in;
    fusedVolume result;
    try {
        testing::internal::CaptureStdout();
        schedulerOf(in, 0, 2).runMultiviewDeconvolution(devicesWithBlocks({12, 12}), result);
        testing::internal::GetCapturedStdout();
        ADD_FAILURE() << "blocks along z were stitched";
    } catch (const tarvane::error& e) {
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(e.status(), tarvane::status::refusedData);
        EXPECT_STREQ(e.what(), "ERROR: copyBlockResultToJ: function hardcoded to stitch in x or y-direction");
    }
}

}  // namespace

namespace {

// numIter="auto": a frame cut into blocks stops at the same iteration as the frame in one block,
// for both updates, and that is where the relative change of the one-block
// result (recomputed here from runs of fixed counts) first falls below the threshold. A device of
// 72 planes takes the whole frame (64 planes and their padding) in one block, which stops itself.
TEST(BlockWorker, AutoStopIsTheSameForAnyCut)
{
    struct path {
        deconvolutionUpdate update;
        backProjectorKind backProjector;
    };
    // (The unmatched back projector is left out: on these random beads without any structure its
    // iterations amplify noise chaotically, and whole and cut runs drift apart everywhere.)
    for (const path& p : {path{deconvolutionUpdate::standard, backProjectorKind::matched},
                          path{deconvolutionUpdate::sequential, backProjectorKind::matched}}) {
        const int cap = 60;
        const double threshold = 0.02;  // this noisy data settles slowly
        auto run = [&](int numIter, bool automatic, const std::vector<std::uint32_t>& lengths, int* count) {
            blockInputs in;
            blockPartition partition;
            partition.dimBlockPartition = 0;
            partition.psfExtentBlockPartition = static_cast<std::uint32_t>(psfDims[0]);
            partition.overlap = overlap;
            deconvolutionSettings settings;
            settings.numIter = numIter;
            settings.lambdaTV = 0.0f;
            settings.update = p.update;
            settings.backProjection.kind = p.backProjector;
            settings.numIterAuto = automatic;
            settings.stopChange = threshold;
            blockScheduler scheduler(in.img, in.weights, in.psf, 2, partition, settings);
            fusedVolume result;
            scheduler.runMultiviewDeconvolution(devicesWithBlocks(lengths), result);
            if (count != nullptr)
                *count = scheduler.iterationsRun();
            return std::vector<float>(result.J.get(), result.J.get() + volumeDims[0] * volumeDims[1] * volumeDims[2]);
        };
        int whole = -1, cut = -1;
        const std::vector<float> wholeResult = run(cap, true, {72}, &whole);
        run(cap, true, {32}, &cut);
        EXPECT_EQ(cut, whole) << static_cast<int>(p.update) << " " << static_cast<int>(p.backProjector);
        ASSERT_GT(whole, 1);
        ASSERT_LT(whole, cap) << "the threshold should be reached on this data";
        auto relativeChange = [](const std::vector<float>& now, const std::vector<float>& before) {
            double change = 0.0, norm = 0.0;
            for (std::size_t i = 0; i < now.size(); ++i) {
                change += (double(now[i]) - before[i]) * (double(now[i]) - before[i]);
                norm += double(now[i]) * now[i];
            }
            return std::sqrt(change / norm);
        };
        const std::vector<float> beforeStop = run(whole - 1, false, {72}, nullptr);
        const std::vector<float> twoBefore = run(whole - 2, false, {72}, nullptr);
        EXPECT_EQ(run(whole, false, {72}, nullptr), wholeResult);
        EXPECT_LE(relativeChange(wholeResult, beforeStop), threshold);
        EXPECT_GT(relativeChange(beforeStop, twoBefore), threshold);
    }
}

}  // namespace
