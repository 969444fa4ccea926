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
