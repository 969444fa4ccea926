#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "contrastWeightsVolumes.h"
#include "weights/weigthsBlurryMeasure.h"
#include "weightsReference.h"

namespace {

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

}  // namespace

namespace {

// A view with the same value everywhere has no sharpness to compare: its weights are 0 (lifted to
// the floor), never the NaN of a stretch by a zero range, which would erase every view's share of
// the fused voxel.
TEST(ContrastWeightsFlatView, AreZeroNotNaN)
{
    const std::int64_t dims[3] = {24, 24, 6};
    for (const float value : {0.0f, 250.0f}) {
        const std::vector<float> flat(static_cast<std::size_t>(dims[0] * dims[1] * dims[2]), value);
        for (const float threshold : {0.0f, 0.2f}) {
            const std::vector<float> w = weightsOf(flat, dims, 1.0f, threshold);
            EXPECT_TRUE(std::all_of(w.begin(), w.end(), [&](float v) { return v == threshold; }))
                << "value " << value << " threshold " << threshold << ": first weight " << w[0];
        }
    }
}

}  // namespace
