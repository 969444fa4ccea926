#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "backend/deviceArray.h"
#include "backend/gpuRuntime.h"
#include "weights/weigthsBlurryMeasure.h"
#include "weightsReference.h"

namespace {

// Runs contrastEntropyMap on a host volume through device arrays of the current device.
std::vector<float> entropyMapOf(const std::vector<float>& volume, std::int64_t W, std::int64_t H, std::int64_t P)
{
    const std::size_t bytes = volume.size() * sizeof(float);
    const gpu::deviceArray<float> inArray(volume.size(), __FILE__, __LINE__), scratchArray(volume.size(), __FILE__, __LINE__);
    float* in = inArray.data();
    float* scratch = scratchArray.data();
    gpu::copyHostToDevice(in, volume.data(), bytes, __FILE__, __LINE__);
    contrastEntropyMap(scratch, in, W, H, P);
    std::vector<float> result(volume.size());
    gpu::copyDeviceToHost(result.data(), scratch, bytes, __FILE__, __LINE__);
    std::vector<float> inAfter(volume.size());
    gpu::copyDeviceToHost(inAfter.data(), in, bytes, __FILE__, __LINE__);
    EXPECT_EQ(inAfter, volume) << "the input must not change";
    return result;
}

struct TileCase {
    const char* name;
    std::function<float(int x, int y)> pixel;
    double expected;  // NaN: the result must be NaN
    double tolerance;
};

void PrintTo(const TileCase& c, std::ostream* os)
{
    *os << c.name;
}

class TileEntropy : public testing::TestWithParam<TileCase> {};

// Known values of the measure on single tiles; every pixel of the tile carries the tile's entropy.
TEST_P(TileEntropy, MatchesKnownValue)
{
    const TileCase& c = GetParam();
    std::vector<float> tile(64);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            tile[y * 8 + x] = c.pixel(x, y);
    const std::vector<float> map = entropyMapOf(tile, 8, 8, 1);
    for (float value : map) {
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(value));
        } else {
            EXPECT_NEAR(value, c.expected, c.tolerance);
        }
    }
    if (!std::isnan(c.expected)) {
        EXPECT_NEAR(weightsReference::tileEntropy(tile.data(), 8, 0, 0), c.expected, c.tolerance);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tiles, TileEntropy,
    testing::Values(TileCase{"constant", [](int, int) { return 5.0f; }, -1.4427e-7, 2e-8},
                    TileCase{"corner", [](int x, int y) { return x == 0 && y == 0 ? 1.0f : 0.0f; }, 10.2862, 1e-3},
                    TileCase{"rampX", [](int x, int) { return static_cast<float>(x); }, 0.92798, 1e-4},
                    TileCase{"zero", [](int, int) { return 0.0f; }, NAN, 0.0}),
    [](const testing::TestParamInfo<TileCase>& info) { return std::string(info.param.name); });

// Random planes whose extents are not multiples of 8: every whole tile matches the direct
// double-precision computation, and the uncovered border takes the nearest tile's value.
TEST(ContrastEntropyMap, MatchesDirectComputationWithBorderFromNearestTile)
{
    struct Extents {
        std::int64_t W, H, P;
    };
    for (const Extents e : {Extents{100, 60, 2}, Extents{16, 8, 1}, Extents{9, 23, 3}}) {
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> value(0.0f, 1000.0f);
        std::vector<float> volume(e.W * e.H * e.P);
        for (float& v : volume)
            v = value(rng);
        const std::vector<float> map = entropyMapOf(volume, e.W, e.H, e.P);
        const std::vector<double> expected = weightsReference::entropyMap(volume, e.W, e.H, e.P);
        for (std::size_t i = 0; i < map.size(); ++i)
            ASSERT_NEAR(map[i], expected[i], 2e-5 * std::fabs(expected[i]) + 1e-5)
                << "extents " << e.W << "x" << e.H << "x" << e.P << " at index " << i;
    }
}

TEST(ContrastEntropyMap, PlaneWithoutWholeTileGetsZero)
{
    const std::vector<float> volume(5 * 20 * 2, 3.0f);
    for (float value : entropyMapOf(volume, 5, 20, 2))
        EXPECT_EQ(value, 0.0f);
}

TEST(ContrastSmoothing, RadiiFollowSigma)
{
    struct Case {
        float anisotropyZ;
        int radiusZ;
    };
    for (const Case c : {Case{1.0f, 38}, Case{2.0f, 19}, Case{3.0f, 13}}) {
        float sigma[3];
        int radius[3];
        contrastSmoothingKernel(c.anisotropyZ, sigma, radius);
        EXPECT_EQ(radius[0], 38);
        EXPECT_EQ(radius[1], 38);
        EXPECT_EQ(radius[2], c.radiusZ) << "anisotropyZ " << c.anisotropyZ;
        EXPECT_FLOAT_EQ(sigma[2], 7.5f / c.anisotropyZ);
    }
}

}  // namespace
