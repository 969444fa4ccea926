#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "backend/deviceArray.h"
#include "backend/error.h"
#include "backend/gpuRuntime.h"
#include "randomValues.h"
#include "views/multiviewImage.h"
#include "engine/convolutionTexture.h"

namespace {

// A volume held in a device array of the current device, with host copies for checking.
struct deviceVolume {
    int W, H, D;
    gpu::deviceArray<float> array;
    float* data;
    deviceVolume(int w, int h, int d) : W(w), H(h), D(d), array(size(), __FILE__, __LINE__), data(array.data()) {}
    std::size_t size() const { return static_cast<std::size_t>(W) * H * D; }
    std::size_t bytes() const { return size() * sizeof(float); }
    void upload(const std::vector<float>& v) { gpu::copyHostToDevice(data, v.data(), bytes(), __FILE__, __LINE__); }
    std::vector<float> download() const
    {
        std::vector<float> v(size());
        gpu::copyDeviceToHost(v.data(), data, bytes(), __FILE__, __LINE__);
        return v;
    }
};

// Independent double-precision pass along one axis with clamped edges:
// s(p) = sum_k src(p + k) * taps[R - k].
std::vector<double> directPass(const std::vector<double>& src, int W, int H, int D, int axis,
                               const std::vector<double>& taps, int R)
{
    std::vector<double> out(src.size());
    const int ext[3] = {W, H, D};
    for (int z = 0; z < D; ++z)
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                double s = 0.0;
                for (int k = -R; k <= R; ++k) {
                    int p[3] = {x, y, z};
                    p[axis] = std::min(std::max(p[axis] + k, 0), ext[axis] - 1);
                    s += src[p[0] + static_cast<std::size_t>(W) * (p[1] + static_cast<std::size_t>(H) * p[2])] *
                         taps[R - k];
                }
                out[x + static_cast<std::size_t>(W) * (y + static_cast<std::size_t>(H) * z)] = s;
            }
    return out;
}

std::vector<double> gaussian(double sigma, int R)
{
    std::vector<double> t;
    for (int k = -R; k <= R; ++k)
        t.push_back(std::exp(-0.5 * k * k / (sigma * sigma)) / (std::sqrt(2.0 * M_PI) * sigma));
    return t;
}

std::vector<double> gaussianDerivative(double sigma, int R)
{
    std::vector<double> t = gaussian(sigma, R);
    for (int k = -R; k <= R; ++k)
        t[R + k] *= -k / (sigma * sigma);
    return t;
}

std::vector<double> toDouble(const std::vector<float>& v) { return std::vector<double>(v.begin(), v.end()); }

void expectNear(const std::vector<float>& got, const std::vector<double>& want, double tol, const char* what)
{
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], want[i], tol * (1.0 + std::abs(want[i]))) << what << " at index " << i;
}

using launcher = void (*)(float*, const float*, int, int, int, const convolutionKernel1D&);

struct passCase {
    int axis;
    int form;  // 0 plain, 1 add, 2 square
    launcher run;
};

const passCase passCases[] = {
    {0, 0, convolutionRowsGPU},    {0, 1, convolutionRowsGPU_add},    {0, 2, convolutionRowsGPU_square},
    {1, 0, convolutionColumnsGPU}, {1, 1, convolutionColumnsGPU_add}, {1, 2, convolutionColumnsGPU_square},
    {2, 0, convolutionDepthGPU},   {2, 1, convolutionDepthGPU_add},   {2, 2, convolutionDepthGPU_square},
};

struct shape {
    int W, H, D, R;
};

class PassTest : public ::testing::TestWithParam<std::tuple<passCase, shape>> {};

// Asymmetric random taps catch a reversed tap order; radii larger than the volume exercise the
// clamping on both sides of short lines; a strip wider than the host tile exercises tiling.
TEST_P(PassTest, MatchesDirectClampedConvolution)
{
    const passCase pc = std::get<0>(GetParam());
    const shape s = std::get<1>(GetParam());
    const int length = 2 * s.R + 1;
    const std::vector<float> taps = randomValues(static_cast<std::size_t>(length), 7 + s.R);

    deviceVolume src(s.W, s.H, s.D), dst(s.W, s.H, s.D);
    const std::vector<float> in = randomValues(src.size(), 11);
    const std::vector<float> before = randomValues(src.size(), 13);
    src.upload(in);
    dst.upload(before);
    pc.run(dst.data, src.data, s.W, s.H, s.D, convolutionKernel1D(taps.data(), s.R));

    std::vector<double> want = directPass(toDouble(in), s.W, s.H, s.D, pc.axis, toDouble(taps), s.R);
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (pc.form == 1)
            want[i] += before[i];
        else if (pc.form == 2)
            want[i] = before[i] + want[i] * want[i];
    }
    expectNear(dst.download(), want, 2e-5, "pass");
    EXPECT_EQ(src.download(), in) << "a pass must not touch its source";
}

INSTANTIATE_TEST_SUITE_P(AllForms, PassTest,
                         ::testing::Combine(::testing::ValuesIn(passCases),
                                            ::testing::Values(shape{17, 1, 5, 3}, shape{9, 7, 6, 4},
                                                              shape{300, 3, 4, 2}, shape{5, 6, 23, 1})));

// A constant volume comes out as v times the product of the three tap sums, borders included,
// and the source is left holding the volume smoothed along x and y.
TEST(GaussianSmooth3D, ConstantVolumeScalesByTapSums)
{
    const int W = 12, H = 9, D = 7;
    const float sigma[3] = {7.5f, 2.0f, 1.3f};
    const int radius[3] = {38, 5, 2};
    double sums[3];
    for (int a = 0; a < 3; ++a) {
        sums[a] = 0.0;
        for (double t : gaussian(sigma[a], radius[a]))
            sums[a] += t;
    }
    EXPECT_NEAR(sums[0], 1.0, 1e-6);

    deviceVolume src(W, H, D), dst(W, H, D);
    const float v = 3.25f;
    src.upload(std::vector<float>(src.size(), v));
    viewDims dims;
    dims.ndims = 3;
    dims.dims[0] = W, dims.dims[1] = H, dims.dims[2] = D;
    gaussianSmooth3D(src.data, dst.data, dims, sigma, radius);
    expectNear(dst.download(), std::vector<double>(dst.size(), v * sums[0] * sums[1] * sums[2]), 2e-6, "result");
    expectNear(src.download(), std::vector<double>(src.size(), v * sums[0] * sums[1]), 2e-6, "source");
}

TEST(GaussianSmooth3D, RandomVolumeMatchesDirectSeparableConvolution)
{
    const int W = 19, H = 11, D = 8;
    const float sigma[3] = {2.5f, 1.5f, 0.8f};
    const int radius[3] = {7, 4, 3};
    deviceVolume src(W, H, D), dst(W, H, D);
    const std::vector<float> in = randomValues(src.size(), 3, 0.0f, 100.0f);
    src.upload(in);
    gaussianSmooth3D(src.data, dst.data, W, H, D, sigma, radius);

    std::vector<double> want = toDouble(in);
    for (int a = 0; a < 3; ++a)
        want = directPass(want, W, H, D, a, gaussian(sigma[a], radius[a]), radius[a]);
    expectNear(dst.download(), want, 1e-5, "smoothed");
}

// The z pass of a range of planes, as a volume streamed plane range by plane range uses it: the
// planes of the range equal the pass over all planes bit for bit (the same sums in the same
// order) and the direct clamped convolution; every other plane of dst keeps what it held.
TEST(GaussianSmoothDepth, PlaneRangeEqualsTheWholePassAndLeavesTheRest)
{
    const int W = 21, H = 5, D = 12;
    const float sigma[3] = {1.0f, 1.0f, 1.7f};
    const int radius[3] = {1, 1, 4};
    const struct {
        int first, end;
    } ranges[] = {{0, 12}, {0, 3}, {4, 9}, {9, 12}, {5, 6}, {7, 7}};
    deviceVolume src(W, H, D), all(W, H, D), part(W, H, D);
    const std::vector<float> in = randomValues(src.size(), 5, 0.0f, 10.0f);
    const std::vector<float> before = randomValues(src.size(), 6);
    src.upload(in);
    gaussianSmoothDepth(all.data, src.data, W, H, D, sigma, radius, 0, D);
    const std::vector<float> whole = all.download();
    expectNear(whole, directPass(toDouble(in), W, H, D, 2, gaussian(sigma[2], radius[2]), radius[2]), 1e-5, "z pass");
    const std::size_t plane = static_cast<std::size_t>(W) * H;
    for (const auto& r : ranges) {
        part.upload(before);
        gaussianSmoothDepth(part.data, src.data, W, H, D, sigma, radius, r.first, r.end);
        const std::vector<float> got = part.download();
        for (std::size_t i = 0; i < got.size(); ++i) {
            const int z = static_cast<int>(i / plane);
            const bool inRange = z >= r.first && z < r.end;
            ASSERT_EQ(got[i], inRange ? whole[i] : before[i])
                << "planes " << r.first << " to " << r.end << ", element " << i;
        }
    }
}

// Volumes shaped as a function of x only: a ramp (slope 1 everywhere), a peak and a valley whose
// apex lies between two voxels. The normalised gradient is (+1 or -1, 0, 0) on either side of the
// apex, so twice its divergence is -2 at the two voxels beside a peak, +2 beside a valley and 0
// elsewhere. The derivative filters are checked away from the x borders.
struct profileCase {
    const char* name;
    double (*f)(double x);
    double apexSign;  // 0 for the ramp
};

const profileCase profileCases[] = {
    {"ramp", [](double x) { return x; }, 0.0},
    {"peak", [](double x) { return 40.0 - std::abs(x - 14.5); }, -1.0},
    {"valley", [](double x) { return std::abs(x - 14.5); }, 1.0},
};

class GradientProfileTest : public ::testing::TestWithParam<profileCase> {};

TEST_P(GradientProfileTest, NormalizedGradientAndDivergence)
{
    const profileCase pc = GetParam();
    const int W = 30, H = 4, D = 3, R = 10;
    std::vector<float> in(static_cast<std::size_t>(W) * H * D);
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<float>(pc.f(static_cast<double>(i % W)));

    deviceVolume J(W, H, D), gx(W, H, D), gy(W, H, D), gz(W, H, D), div(W, H, D);
    J.upload(in);
    normalizedGradientDivergence3D(J.data, gx.data, gy.data, gz.data, div.data, W, H, D, 2.0f, R);
    EXPECT_EQ(J.download(), in);

    const std::vector<float> nx = gx.download(), ny = gy.download(), nz = gz.download(), d = div.download();
    const int apex = 14;  // voxels 14 and 15 flank the apex at 14.5
    for (std::size_t i = 0; i < in.size(); ++i) {
        const int x = static_cast<int>(i % W);
        if (pc.apexSign == 0.0) {
            if (x < R || x >= W - R)
                continue;
            EXPECT_NEAR(nx[i], 1.0, 1e-3) << "normalised gradient along x at " << x;
            EXPECT_NEAR(ny[i], 0.0, 1e-6) << "normalised gradient along y at " << x;
            EXPECT_NEAR(nz[i], 0.0, 1e-6) << "normalised gradient along z at " << x;
            EXPECT_NEAR(d[i], 0.0, 1e-4) << "divergence at " << x;
        } else {
            if (x < 2 || x >= W - 2)
                continue;  // the clamped edges add their own (flat) slopes
            const double want = (x == apex || x == apex + 1) ? 2.0 * pc.apexSign : 0.0;
            EXPECT_NEAR(d[i], want, 1e-4) << pc.name << " divergence at " << x;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Profiles, GradientProfileTest, ::testing::ValuesIn(profileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A slanted ramp with noise (the gradient never vanishes, so normalising it is well conditioned)
// against a direct computation in double: the three derivative passes, the magnitude, the
// normalised components and the clamped central differences, borders included.
TEST(NormalizedGradientDivergence3D, RandomSlopeMatchesDirectComputation)
{
    const int W = 21, H = 13, D = 9, R = 4;
    const float sigma = 1.5f;
    const std::vector<float> noise = randomValues(static_cast<std::size_t>(W) * H * D, 17, 0.0f, 0.1f);
    std::vector<float> in(noise.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const int x = int(i % W), y = int(i / W % H), z = int(i / (std::size_t(W) * H));
        in[i] = 0.5f * x - 0.3f * y + 0.4f * z + noise[i];
    }
    deviceVolume J(W, H, D), gx(W, H, D), gy(W, H, D), gz(W, H, D), div(W, H, D);
    J.upload(in);
    normalizedGradientDivergence3D(J.data, gx.data, gy.data, gz.data, div.data, W, H, D, sigma, R);

    std::vector<double> g[3];
    for (int a = 0; a < 3; ++a)
        g[a] = directPass(toDouble(in), W, H, D, a, gaussianDerivative(sigma, R), R);
    for (std::size_t i = 0; i < in.size(); ++i) {
        const double m = std::sqrt(g[0][i] * g[0][i] + g[1][i] * g[1][i] + g[2][i] * g[2][i]);
        for (int a = 0; a < 3; ++a)
            g[a][i] /= m;
    }
    const int ext[3] = {W, H, D};
    std::vector<double> want(in.size(), 0.0);
    for (std::size_t i = 0; i < in.size(); ++i) {
        const int p[3] = {int(i % W), int(i / W % H), int(i / (std::size_t(W) * H))};
        for (int a = 0; a < 3; ++a) {
            auto at = [&](int shift) {
                int q[3] = {p[0], p[1], p[2]};
                q[a] = std::min(std::max(q[a] + shift, 0), ext[a] - 1);
                return g[a][q[0] + std::size_t(W) * (q[1] + std::size_t(H) * q[2])];
            };
            want[i] += at(1) - at(-1);
        }
    }
    expectNear(gx.download(), g[0], 1e-4, "x component");
    expectNear(gy.download(), g[1], 1e-4, "y component");
    expectNear(gz.download(), g[2], 1e-4, "z component");
    expectNear(div.download(), want, 1e-4, "divergence");
}

// A gradient of exactly 0 has no direction: its normalised form is 0, not 0 / 0, both in an
// all-zero region (background after subtraction) and midway between two equal spikes, whose
// slopes cancel there. Everything stays finite, the spikes' own divergence included.
TEST(NormalizedGradientDivergence3D, ZeroGradientHasNoDirection)
{
    const int W = 24, H = 5, D = 4;
    deviceVolume J(W, H, D), gx(W, H, D), gy(W, H, D), gz(W, H, D), div(W, H, D);
    std::vector<float> in(J.size(), 0.0f);
    const std::size_t left = 5 + std::size_t(W) * (2 + std::size_t(H) * 2), middle = left + 1, right = left + 2;
    in[left] = in[right] = 3.0f;
    J.upload(in);
    normalizedGradientDivergence3D(J.data, gx.data, gy.data, gz.data, div.data, W, H, D, 2.0f, 10);
    const std::vector<float> d = div.download(), n[3] = {gx.download(), gy.download(), gz.download()};
    for (std::size_t i = 0; i < d.size(); ++i) {
        ASSERT_TRUE(std::isfinite(d[i])) << "divergence at " << i;
        for (int a = 0; a < 3; ++a)
            ASSERT_TRUE(std::isfinite(n[a][i])) << "component " << a << " at " << i;
    }
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(n[a][middle], 0.0f) << "component " << a << " midway";
        EXPECT_EQ(n[a][0], 0.0f) << "component " << a << " in the empty corner";
    }
    // Each spike's divergence comes from the unit slopes rising towards it on either side: -2
    // along y and z each, but -1 along x, where the middle has no direction.
    EXPECT_NEAR(n[0][left - 1], 1.0f, 1e-6f);
    EXPECT_NEAR(d[left], -5.0f, 1e-5f);
    EXPECT_NEAR(d[right], -5.0f, 1e-5f);
}

// Up to MAX_KERNEL_LENGTH taps are accepted; one more is refused with status 10 and the message,
// also where the operations build their kernels.
TEST(ConvolutionKernel, LengthLimit)
{
    const std::vector<float> taps(MAX_KERNEL_LENGTH + 1, 0.5f);
    const convolutionKernel1D longest(taps.data(), 99);
    EXPECT_EQ(longest.radius, 99);
    EXPECT_EQ(longest.taps[198], 0.5f);
    auto expectTooLong = [](auto&& call) {
        try {
            call();
            ADD_FAILURE() << "a kernel of 201 taps was accepted";
        } catch (const tarvane::error& e) {
            EXPECT_EQ(e.status(), tarvane::status::kernelTooLong);
            EXPECT_STREQ(e.what(), "ERROR: setConvolutionKernel : kernel length 201 is too long. Change variable "
                                   "MAX_KERNEL_LENGTH and recompile code");
        }
    };
    expectTooLong([&] { convolutionKernel1D(taps.data(), 100); });
    deviceVolume a(4, 4, 4), b(4, 4, 4);
    expectTooLong([&] { normalizedGradientDivergence3D(a.data, b.data, b.data, b.data, b.data, 4, 4, 4, 2.0f, 100); });
    const float sigma[3] = {2.0f, 2.0f, 2.0f};
    const int radius[3] = {3, 3, 100};
    expectTooLong([&] { gaussianSmooth3D(a.data, b.data, 4, 4, 4, sigma, radius); });
}

}  // namespace
