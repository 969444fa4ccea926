#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "backend/gpuRuntime.h"
#include "pipeline/multiGPUblockController.h"
#include "weights/weigthsBlurryMeasure.h"
#include "weightsReference.h"

namespace {

// A volume with sharp noise on one side and a smooth ramp on the other, so that the weights span
// their range, plus an all-zero corner region.
std::vector<float> testVolume(const std::int64_t dims[3], unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> noise(0.0f, 400.0f);
    std::vector<float> v(dims[0] * dims[1] * dims[2]);
    for (std::int64_t z = 0; z < dims[2]; ++z)
        for (std::int64_t y = 0; y < dims[1]; ++y)
            for (std::int64_t x = 0; x < dims[0]; ++x) {
                float value = x < dims[0] / 2 ? 100.0f + noise(rng) : 100.0f + 3.0f * x + 0.5f * y + z;
                if (x < 8 && y < 8)
                    value = 0.0f;
                v[x + dims[0] * (y + dims[1] * z)] = value;
            }
    return v;
}

std::vector<float> weightsOf(const std::vector<float>& volume, const std::int64_t dims[3], float anisotropyZ,
                             float threshold)
{
    const std::size_t bytes = volume.size() * sizeof(float);
    float* in = static_cast<float*>(gpu::deviceMalloc(bytes, __FILE__, __LINE__));
    float* out = static_cast<float*>(gpu::deviceMalloc(bytes, __FILE__, __LINE__));
    gpu::copyHostToDevice(in, volume.data(), bytes, __FILE__, __LINE__);
    computeContrastWeights(out, in, dims, 3, anisotropyZ, true, weightPower, threshold);
    std::vector<float> w(volume.size());
    gpu::copyDeviceToHost(w.data(), out, bytes, __FILE__, __LINE__);
    gpu::deviceFree(in, __FILE__, __LINE__);
    gpu::deviceFree(out, __FILE__, __LINE__);
    return w;
}

struct WeightsCase {
    float anisotropyZ;
    float threshold;
};

void PrintTo(const WeightsCase& c, std::ostream* os)
{
    *os << "anisotropyZ " << c.anisotropyZ << " threshold " << c.threshold;
}

class ContrastWeights : public testing::TestWithParam<WeightsCase> {};

// Whole pipeline against the double-precision reference; the floor lifts everything below the
// threshold to it, the range ends at 1, and the empty tiles leave no NaN behind.
TEST_P(ContrastWeights, MatchReferenceAndStayInRange)
{
    const WeightsCase c = GetParam();
    const std::int64_t dims[3] = {40, 33, 12};
    const std::vector<float> volume = testVolume(dims, 3);
    const std::vector<float> w = weightsOf(volume, dims, c.anisotropyZ, c.threshold);
    const std::vector<double> expected = weightsReference::contrastWeights(volume, dims, c.anisotropyZ, c.threshold);
    for (std::size_t i = 0; i < w.size(); ++i)
        ASSERT_NEAR(w[i], expected[i], 1e-4) << "index " << i;
    const auto [mn, mx] = std::minmax_element(w.begin(), w.end());
    EXPECT_FLOAT_EQ(*mx, 1.0f);
    EXPECT_NEAR(*mn, c.threshold, 1e-6);
    EXPECT_TRUE(std::none_of(w.begin(), w.end(), [](float v) { return std::isnan(v); }));
}

INSTANTIATE_TEST_SUITE_P(Settings, ContrastWeights,
                         testing::Values(WeightsCase{1.0f, 0.0f}, WeightsCase{2.0f, 0.0f}, WeightsCase{3.0f, 0.1f}));

// A controller holding the given views, with its weight container sized for them.
void loadViews(multiGPUblockController& c, const std::vector<std::vector<float>>& views, const std::int64_t dims[3])
{
    c.numViews = static_cast<int>(views.size());
    for (std::size_t i = 0; i < views.size(); ++i) {
        c.full_img.hostVec.push_back(nullptr);
        c.full_img.deviceVec.push_back(nullptr);
        c.full_img.dimsVec.emplace_back();
        c.full_img.setImage(i, views[i].data(), dims);
    }
    c.full_weights.hostVec.resize(views.size(), nullptr);
    c.full_weights.deviceVec.resize(views.size(), nullptr);
    c.full_weights.dimsVec.resize(views.size());
    for (std::size_t i = 0; i < views.size(); ++i)
        c.full_weights.setDims(i, c.full_img.dimsVec[i]);
}

// The slab path with a budget of a few planes per slab gives the weights of the whole-view path.
TEST(ContrastWeightsViews, SlabsAgreeWithWholeView)
{
    const std::int64_t dims[3] = {24, 16, 40};
    const float anisotropyZ = 3.0f;  // z radius and halo 13
    const std::vector<float> volume = testVolume(dims, 5);
    for (const float threshold : {0.0f, 0.1f}) {
        setWeightThreshold(threshold);
        multiGPUblockController whole, slabs;
        loadViews(whole, {volume}, dims);
        loadViews(slabs, {volume}, dims);
        whole.calculateWeightsSingleView(0, anisotropyZ);
        const std::uint64_t planeBytes = 12 * 24 * 16;
        slabs.calculateWeightsSingleView_lowMem(0, anisotropyZ, 104857600 + planeBytes * (2 * 13 + 5));
        const float* a = whole.full_weights.hostVec[0];
        const float* b = slabs.full_weights.hostVec[0];
        for (std::size_t i = 0; i < volume.size(); ++i)
            ASSERT_NEAR(a[i], b[i], 1e-5) << "index " << i << " threshold " << threshold;
    }
    setWeightThreshold(0.0f);
}

TEST(ContrastWeightsViewsDeathTest, SlabsThatCannotHoldTheirHaloEndTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::int64_t dims[3] = {24, 16, 40};
    const std::vector<float> volume = testVolume(dims, 5);
    const std::uint64_t planeBytes = 12 * 24 * 16;
    for (const std::uint64_t freeBytes : {std::uint64_t(1000), 104857600 + planeBytes * 2 * 13}) {
        EXPECT_EXIT(
            {
                multiGPUblockController c;
                loadViews(c, {volume}, dims);
                c.calculateWeightsSingleView_lowMem(0, 3.0f, freeBytes);
            },
            testing::ExitedWithCode(3), "")
            << "free bytes " << freeBytes;
    }
}

// Two workers on five views: every view gets its own weights, computed once.
TEST(ContrastWeightsViews, AllViewsOnTwoWorkers)
{
    const std::int64_t dims[3] = {16, 16, 6};
    std::vector<std::vector<float>> views;
    for (unsigned v = 0; v < 5; ++v)
        views.push_back(testVolume(dims, 10 + v));
    multiGPUblockController c;
    loadViews(c, views, dims);
    c.anisotropyZ = 1.0f;
    c.GPUinfo.resize(2);
    c.GPUinfo[0].devCUDA = 0;
    c.GPUinfo[1].devCUDA = 0;
    c.calculateWeightsAllViews();
    EXPECT_EQ(c.offsetBlockPartition, 5 + 2);  // each worker stops after one claim past the end
    for (std::size_t i = 0; i < views.size(); ++i) {
        const std::vector<float> expected = weightsOf(views[i], dims, 1.0f, 0.0f);
        ASSERT_NE(c.full_weights.hostVec[i], nullptr);
        EXPECT_EQ(std::vector<float>(c.full_weights.hostVec[i], c.full_weights.hostVec[i] + expected.size()), expected)
            << "view " << i;
    }
}

}  // namespace
