// The memory model of a block against the bytes the engine really holds on the host device while
// it iterates: the live heap (malloc's own count, large arrays included) less what was live before
// the engine was made.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdint>
#include <vector>

#include "backend/gpuRuntime.h"
#include "engine/multiviewDeconvolution.h"
#include "plan/blockPartition.h"
#include "randomValues.h"

namespace {

std::int64_t liveHeapBytes()
{
    const struct mallinfo2 m = mallinfo2();
    return static_cast<std::int64_t>(m.uordblks + m.hblkhd);
}

struct blockMemoryCase {
    const char* name;
    deconvolutionUpdate update;
    bool useWeights;
    float lambdaTV;
};

class BlockMemory : public ::testing::TestWithParam<blockMemoryCase> {};

TEST_P(BlockMemory, ModelIsWhatTheEngineHoldsWhileIterating)
{
    if (gpu::deviceListKind() != gpu::backendKind::host)
        GTEST_SKIP() << "host memory of the host device only";
    const blockMemoryCase c = GetParam();
    constexpr int numViews = 3;
    const std::uint32_t block[3] = {128, 96, 64};
    const std::uint64_t nVox = std::uint64_t(block[0]) * block[1] * block[2];
    const std::int64_t dims[3] = {block[0], block[1], block[2]};
    const std::int64_t psfDims[3] = {7, 5, 9};
    const std::vector<float> psf = randomValues(7 * 5 * 9, 3, 0.1f, 1.0f);
    std::vector<std::vector<float>> views, weights;
    for (int v = 0; v < numViews; ++v) {
        views.push_back(randomValues(nVox, 10 + v, 50.0f, 150.0f));
        weights.push_back(randomValues(nVox, 20 + v, 0.0f, 1.0f));
    }

    std::int64_t iterating = -1, before = 0;
    {
        multiviewDeconvolution<float> engine;
        engine.setNumberOfViews(numViews);
        for (int v = 0; v < numViews; ++v) {
            engine.psf.setImage(v, psf.data(), psfDims);
            engine.img.setImage(v, views[v].data(), dims);
            if (c.useWeights)
                engine.weights.setImage(v, weights[v].data(), dims);
        }
        // The views and weights stand for the run's arrays moved into a block of the whole frame.
        before = liveHeapBytes();
        engine.allocate_workspace(block, c.useWeights, fftPlanningRigor::estimate);
        engine.allocate_workspace(10.0f, c.useWeights);
        engine.deconvolution_LR_TV(2, c.lambdaTV, c.update, [&](int) {
            iterating = liveHeapBytes() - before;
            return true;
        });
    }
    const blockWorkload work{numViews, c.useWeights, c.lambdaTV > 0, c.update, 1};
    const hostBlockNeed need = hostDeconvolutionNeed(block, 1, block[1], work);
    ASSERT_FALSE(need.cut);
    const std::int64_t released = need.engine.weightsReleased ? 4 * numViews * static_cast<std::int64_t>(nVox) : 0;
    const std::int64_t expected = static_cast<std::int64_t>(need.engine.lasting + need.engine.iterating) - released;
    // FFT plans (the planner's threads the first time) and small bookkeeping besides: well under
    // one volume of the block.
    EXPECT_NEAR(static_cast<double>(iterating), static_cast<double>(expected), 4.0 * static_cast<double>(nVox) / 3)
        << "model " << expected << " bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Updates, BlockMemory,
    ::testing::Values(blockMemoryCase{"standardWeightsTV", deconvolutionUpdate::standard, true, 0.002f},
                      blockMemoryCase{"standardWeights", deconvolutionUpdate::standard, true, 0.0f},
                      blockMemoryCase{"standardTV", deconvolutionUpdate::standard, false, 0.002f},
                      blockMemoryCase{"sequentialWeightsTV", deconvolutionUpdate::sequential, true, 0.002f},
                      blockMemoryCase{"sequential", deconvolutionUpdate::sequential, false, 0.0f}),
    [](const ::testing::TestParamInfo<blockMemoryCase>& info) { return std::string(info.param.name); });

}  // namespace
