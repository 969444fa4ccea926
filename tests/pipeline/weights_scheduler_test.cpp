// Contrast weights of the views of a run: whole views against z slabs, the refusal of slabs that
// cannot hold their halo, and all views on several workers.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "backend/error.h"
#include "contrastWeightsVolumes.h"
#include "pipeline/weightsScheduler.h"

namespace {

// The views and the container their weights go into.
struct viewsAndWeights {
    multiviewImage<float> views, weights;
    viewsAndWeights(const std::vector<std::vector<float>>& volumes, const std::int64_t dims[3])
    {
        views.resize(volumes.size());
        for (std::size_t i = 0; i < volumes.size(); ++i)
            views.setImage(i, volumes[i].data(), dims);
        weights.resize(volumes.size());
        for (std::size_t i = 0; i < volumes.size(); ++i)
            weights.setDims(i, views.dims(i));
    }
    weightsScheduler scheduler(float anisotropyZ, float threshold)
    {
        return weightsScheduler(views, weights, static_cast<int>(views.size()), weightSettings{anisotropyZ, threshold});
    }
};

// The slab path with a budget of a few planes per slab gives the weights of the whole-view path.
TEST(WeightsScheduler, SlabsAgreeWithWholeView)
{
    const std::int64_t dims[3] = {24, 16, 40};
    const float anisotropyZ = 3.0f;  // z radius and halo 13
    const std::vector<float> volume = testVolume(dims, 5);
    for (const float threshold : {0.0f, 0.1f}) {
        viewsAndWeights whole({volume}, dims), slabs({volume}, dims);
        whole.scheduler(anisotropyZ, threshold).calculateWeightsSingleView(0);
        const std::uint64_t planeBytes = 12 * 24 * 16;
        const std::uint64_t freeBytes = 104857600 + planeBytes * (2 * 13 + 5);
        slabs.scheduler(anisotropyZ, threshold).calculateWeightsSingleView_lowMem(0, freeBytes);
        const float* a = whole.weights.host(0);
        const float* b = slabs.weights.host(0);
        for (std::size_t i = 0; i < volume.size(); ++i)
            ASSERT_NEAR(a[i], b[i], 1e-5) << "index " << i << " threshold " << threshold;
    }
}

// A slab holds 2 halo + 1 planes (halo 13 at z anisotropy 3) of 12 bytes a voxel beside the reserve.
TEST(WeightsScheduler, SlabsThatCannotHoldTheirHaloAreRefusedAsNotEnoughMemory)
{
    const std::int64_t dims[3] = {24, 16, 40};
    const std::vector<float> volume = testVolume(dims, 5);
    const std::uint64_t planeBytes = 12 * 24 * 16;
    for (const std::uint64_t freeBytes : {std::uint64_t(1000), 104857600 + planeBytes * 2 * 13}) {
        viewsAndWeights c({volume}, dims);
        try {
            c.scheduler(3.0f, 0.0f).calculateWeightsSingleView_lowMem(0, freeBytes);
            ADD_FAILURE() << "weights computed with free bytes " << freeBytes;
        } catch (const tarvane::error& e) {
            EXPECT_EQ(e.status(), tarvane::status::notEnoughMemory);
            EXPECT_EQ(std::string(e.what()), "ERROR: not enough memory: the contrast weights of view 0 needed " +
                                                 std::to_string(104857600 + planeBytes * 27) + " bytes, available " +
                                                 std::to_string(freeBytes) + " bytes");
        }
    }
}

// Two workers on five views: every view gets its own weights, computed once.
TEST(WeightsScheduler, AllViewsOnTwoWorkers)
{
    const std::int64_t dims[3] = {16, 16, 6};
    std::vector<std::vector<float>> volumes;
    for (unsigned v = 0; v < 5; ++v)
        volumes.push_back(testVolume(dims, 10 + v));
    viewsAndWeights c(volumes, dims);
    weightsScheduler scheduler = c.scheduler(1.0f, 0.0f);
    const std::vector<GPUrecord> devices = {GPUrecord{0, 0, "first", 0}, GPUrecord{0, 0, "second", 0}};
    scheduler.calculateWeightsAllViews(devices);
    EXPECT_EQ(scheduler.claims(), 5 + 2);  // each worker stops after one claim past the end
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        const std::vector<float> expected = weightsOf(volumes[i], dims, 1.0f, 0.0f);
        ASSERT_NE(c.weights.host(i), nullptr);
        EXPECT_EQ(std::vector<float>(c.weights.host(i), c.weights.host(i) + expected.size()), expected) << "view " << i;
    }
}

}  // namespace
