/*
 * Checks the affine warp against independent calculations: a plain double-precision reference,
 * voxel moves worked out by hand, and the library's own single-point interpolators. Geometry tests
 * take a source volume and a 4x4 matrix through warp(), which picks the padding or cropping entry
 * point, and compare the result with pullBack() followed by refInterp(). Volumes are stored with x
 * fastest, while matrices are row-major, act on 1-based coordinates and put y before x, so the
 * helpers convert between the two. Further tests cover threading, warping slab by slab, refused
 * input, matrix inversion and the footprint estimate.
 */
#include "warp/affineTransform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "backend/error.h"
#include "demo/demoDataset.h"
#include "plan/zSlabPartition.h"
#include "statusOf.h"

namespace {

using Mat4 = std::array<double, 16>;
using Dims = std::array<std::int64_t, 3>;

std::int64_t count(const Dims& d) { return d[0] * d[1] * d[2]; }

// The generator is seeded by the caller, so a volume is the same on each run and a failure can be
// repeated. Values stay between 0 and 1, which keeps the absolute tolerances below meaningful and
// the marker -7 distinguishable from data.
std::vector<float> randomVolume(const Dims& d, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> v(count(d));
    for (auto& x : v) x = u(rng);
    return v;
}

// Row-major product, element (i, j) at 4 * i + j. In mul(a, b) the map b acts first on a column
// vector.
Mat4 mul(const Mat4& a, const Mat4& b)
{
    // Must start at zero because the loops accumulate into it.
    Mat4 r{};
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            for (int k = 0; k < 4; k++) r[4 * i + j] += a[4 * i + k] * b[4 * k + j];
    return r;
}

// Gauss-Jordan with partial pivoting, double precision.
Mat4 inverse(Mat4 m)
{
    // Starts as the identity and receives the same row operations as m; once m has been reduced to
    // the identity, this holds the inverse. The matrix must be invertible, since each pivot is
    // used as a divisor.
    Mat4 inv{};
    for (int i = 0; i < 4; i++) inv[5 * i] = 1.0;
    for (int c = 0; c < 4; c++) {
        int p = c;
        // Takes the largest remaining entry of the column as pivot. This keeps rounding small and
        // also handles a zero on the diagonal, as in the axis-swapping matrices, where the first
        // pivot has to come from a lower row.
        for (int r = c + 1; r < 4; r++)
            if (std::fabs(m[4 * r + c]) > std::fabs(m[4 * p + c])) p = r;
        for (int k = 0; k < 4; k++) {
            std::swap(m[4 * c + k], m[4 * p + k]);
            std::swap(inv[4 * c + k], inv[4 * p + k]);
        }
        // Copied before the loop, which overwrites this very element when k reaches c. The factor
        // f below is copied for the same reason.
        const double d = m[4 * c + c];
        for (int k = 0; k < 4; k++) { m[4 * c + k] /= d; inv[4 * c + k] /= d; }
        for (int r = 0; r < 4; r++) {
            if (r == c) continue;
            const double f = m[4 * r + c];
            for (int k = 0; k < 4; k++) { m[4 * r + k] -= f * m[4 * c + k]; inv[4 * r + k] -= f * inv[4 * c + k]; }
        }
    }
    return inv;
}

// A in the stored convention from a map M acting on 1-based (x, y, z): exchange the first two axes.
Mat4 fromXYZ(const Mat4& M)
{
    // P is its own inverse, so P * M * P is the same map with x and y renamed on both the input
    // and the output side. A translation along x, at M[3], ends up at A[7].
    const Mat4 P = {0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    return mul(P, mul(M, P));
}

// Source position of output voxel p: A maps (s_y+1, s_x+1, s_z+1) to (p_y+1, p_x+1, p_z+1).
std::array<double, 3> pullBack(const Mat4& Ainv, double px, double py, double pz)
{
    // Output coordinates go in as (y, x, z) and 1-based, the order A works in. The return line
    // undoes both, so callers see 0-based x, y, z.
    const double q[4] = {py + 1, px + 1, pz + 1, 1};
    double r[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4; i++)
        for (int k = 0; k < 4; k++) r[i] += Ainv[4 * i + k] * q[k];
    return {r[1] - 1, r[0] - 1, r[2] - 1};
}

// Straightforward double-precision interpolation over the padded source.
double refInterp(int mode, const std::array<double, 3>& s, const std::vector<float>& vol, const Dims& d)
{
    // The mode number is read as two bits: bit 1 selects cubic over trilinear, bit 0 selects zero
    // outside over clamping to the edge. So 0 is trilinear clamp, 1 trilinear zero, 2 cubic clamp
    // and 3 cubic zero.
    const bool cubicKernel = mode >= 2, zero = (mode & 1) != 0;
    const int taps = cubicKernel ? 4 : 2, first = cubicKernel ? -1 : 0;
    std::int64_t i0[3];
    double w[3][4];
    for (int a = 0; a < 3; a++) {
        // Uses floor and not a bare cast, which would round negative positions towards zero: -0.5
        // has to give index -1 with t = 0.5.
        i0[a] = static_cast<std::int64_t>(std::floor(s[a]));
        const double t = s[a] - std::floor(s[a]);
        if (cubicKernel) {
            // Cubic convolution weights for the taps at -1, 0, 1 and 2. They sum to 1 for any t; t
            // = 0 gives 0, 1, 0, 0, and t = 0.5 gives -1/16, 9/16, 9/16, -1/16.
            w[a][0] = (-t * t * t + 2 * t * t - t) / 2;
            w[a][1] = (3 * t * t * t - 5 * t * t + 2) / 2;
            w[a][2] = (-3 * t * t * t + 4 * t * t + t) / 2;
            w[a][3] = (t * t * t - t * t) / 2;
        } else {
            w[a][0] = 1 - t;
            w[a][1] = t;
        }
    }
    double sum = 0;
    for (int l = 0; l < taps; l++)
        for (int k = 0; k < taps; k++)
            for (int j = 0; j < taps; j++) {
                std::int64_t idx[3] = {i0[0] + first + j, i0[1] + first + k, i0[2] + first + l};
                bool inside = true;
                for (int a = 0; a < 3; a++) {
                    if (idx[a] < 0 || idx[a] >= d[a]) {
                        inside = false;
                        // Clamped in both kinds of mode, so the index is valid for the read below;
                        // zero modes drop the tap instead of reading it.
                        idx[a] = idx[a] < 0 ? 0 : d[a] - 1;
                    }
                }
                // The weights of dropped taps are not shared out among the others, so near a
                // border the sum can fall below the data or, with negative cubic weights, rise
                // above it.
                if (!inside && zero) continue;
                sum += vol[idx[0] + d[0] * (idx[1] + d[1] * idx[2])] * w[0][j] * w[1][k] * w[2][l];
            }
    return sum;
}

// Places the source at the origin corner and fills the rest with zeros. No extent of sd may exceed
// that of od, or the writes would leave the output.
std::vector<float> padTo(const std::vector<float>& src, const Dims& sd, const Dims& od)
{
    std::vector<float> out(count(od), 0.0f);
    for (std::int64_t z = 0; z < sd[2]; z++)
        for (std::int64_t y = 0; y < sd[1]; y++)
            for (std::int64_t x = 0; x < sd[0]; x++) out[x + od[0] * (y + od[1] * z)] = src[x + sd[0] * (y + sd[1] * z)];
    return out;
}

Dims largerOf(const Dims& a, const Dims& b) { return {std::max(a[0], b[0]), std::max(a[1], b[1]), std::max(a[2], b[2])}; }

// affineWarp3D, or affineWarpCropping for a source larger than the output along some axis.
std::vector<float> warp(const std::vector<float>& src, const Dims& sd, const Dims& od, const Mat4& A, int mode,
                        int threads = -1)
{
    float Af[16];
    for (int k = 0; k < 16; k++) Af[k] = static_cast<float>(A[k]);
    // Prefilled with a value that no source here contains, so a voxel the warp fails to write
    // shows up in the comparison.
    std::vector<float> dst(count(od), -7.0f);
    // True only when the output is at least as large as the source along all three axes. One
    // smaller axis is enough to take the cropping call, even if the others grow.
    if (largerOf(sd, od) == od)
        affineWarp3D(src.data(), dst.data(), sd.data(), od.data(), Af, mode, threads);
    else
        affineWarpCropping(src.data(), dst.data(), sd.data(), od.data(), Af, mode, threads);
    return dst;
}

float at(const std::vector<float>& v, const Dims& d, std::int64_t x, std::int64_t y, std::int64_t z)
{
    return v[x + d[0] * (y + d[1] * z)];
}

Mat4 rotationY(int quarterTurns, double cx, double cz)
{
    // Sines and cosines come from integer tables, so quarter turns are exact and sample positions
    // fall on voxel centres. The mask wraps the turn count into 0 to 3.
    const int c[4] = {1, 0, -1, 0}, s[4] = {0, 1, 0, -1};
    const double co = c[quarterTurns & 3], si = s[quarterTurns & 3];
    // p - c = R (s - c) with R a rotation about y, in 1-based x, y, z.
    return {co, 0, si, cx - co * cx - si * cz, 0, 1, 0, 0, -si, 0, co, cz + si * cx - co * cz, 0, 0, 0, 1};
}

struct GeometryCase {
    const char* name;
    Mat4 A;
    Dims src, out;
};

// GoogleTest finds this overload by argument lookup and prints the case name in messages instead
// of the raw bytes of the struct.
void PrintTo(const GeometryCase& c, std::ostream* os) { *os << c.name; }

// Builds the matrices as readable x, y, z maps where possible and converts them with fromXYZ();
// shiftY and identityCropped are written directly in the stored order. The last entry is also used
// on its own by the thread-count test, so appending a case changes what that test runs.
std::vector<GeometryCase> geometryCases()
{
    const double th = 0.5, ca = std::cos(th), sa = std::sin(th);
    // Rotation about z by 0.5 rad, scale 1.1, off-centre translation: positions inside,
    // on the border and outside.
    const Mat4 general = {1.1 * ca, -1.1 * sa, 0.2, 1.3, 1.1 * sa, 1.1 * ca, 0.1, -0.7, 0.05, 0, 0.9, 0.4, 0, 0, 0, 1};
    return {
        {"shiftY", {1, 0, 0, 2, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, {7, 6, 5}, {7, 6, 5}},
        {"swapXZ", fromXYZ({0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1}), {6, 5, 6}, {6, 5, 6}},
        {"rotY90", fromXYZ(rotationY(1, 3.5, 3.5)), {6, 5, 6}, {6, 5, 6}},
        {"rotY90paddedZ", fromXYZ(mul(rotationY(1, 4.5, 4.5), {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1})),
         {8, 4, 4}, {8, 5, 8}},
        {"general", fromXYZ(general), {9, 8, 7}, {10, 8, 9}},
        // A source overhanging the output along x and z is cropped; along y it is extended.
        {"generalCropped", fromXYZ(general), {13, 6, 10}, {10, 8, 7}},
        {"identityCropped", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, {9, 4, 6}, {7, 5, 6}},
    };
}

class AffineGeometry : public ::testing::TestWithParam<GeometryCase> {};

// Every interpolator at every voxel against a double-precision evaluation of the pull-back.
TEST_P(AffineGeometry, MatchesDirectDoubleResampling)
{
    const auto& c = GetParam();
    const auto src = randomVolume(c.src, 11);
    // The reference samples the source after zero-padding to the larger extent along each axis.
    // For generalCropped, {13, 6, 10} and {10, 8, 7} give {13, 8, 10}: clamping then happens at
    // the border of the padded volume, and voxels cut off by the output frame still contribute.
    const Dims paddedDims = largerOf(c.src, c.out);
    const auto padded = padTo(src, c.src, paddedDims);
    const Mat4 Ainv = inverse(c.A);
    for (int mode = 0; mode < 4; mode++) {
        const auto dst = warp(src, c.src, c.out, c.A, mode);
        double worst = 0;
        for (std::int64_t z = 0; z < c.out[2]; z++)
            for (std::int64_t y = 0; y < c.out[1]; y++)
                for (std::int64_t x = 0; x < c.out[0]; x++) {
                    const double ref = refInterp(mode, pullBack(Ainv, x, y, z), padded, paddedDims);
                    // Only the largest deviation per mode is kept, so a broken mode reports one
                    // failure and not one for each voxel.
                    worst = std::max(worst, std::fabs(ref - at(dst, c.out, x, y, z)));
                }
        EXPECT_LT(worst, 2e-5) << c.name << " mode " << mode;
    }
}

// GoogleTest accepts only unique names made of letters, digits and underscores here, which
// restricts the name strings in geometryCases().
INSTANTIATE_TEST_SUITE_P(Cases, AffineGeometry, ::testing::ValuesIn(geometryCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Index bookkeeping written out by hand, free of any matrix algebra.
TEST(AffineWarp, QuarterTurnAboutYPermutesVoxels)
{
    // x and z need equal extents for the turn to map the grid onto itself; the centre 3.5 is (6 +
    // 1) / 2 in 1-based coordinates. The turn gives p_x = s_z and p_z = 7 - s_x, which in 0-based
    // indices is s_x = 5 - z and s_z = x.
    const Dims d = {6, 3, 6};
    const auto src = randomVolume(d, 5);
    const auto dst = warp(src, d, d, fromXYZ(rotationY(1, 3.5, 3.5)), interpModeCubicZero);
    for (std::int64_t z = 0; z < 6; z++)
        for (std::int64_t y = 0; y < 3; y++)
            for (std::int64_t x = 0; x < 6; x++)
                EXPECT_NEAR(at(dst, d, x, y, z), at(src, d, 5 - z, y, x), 1e-6) << x << "," << y << "," << z;
}

TEST(AffineWarp, ShiftInFirstCoordinateMovesAlongY)
{
    const Dims d = {4, 6, 3};
    const auto src = randomVolume(d, 3);
    // Only the zero modes, because rows 0 and 1 pull back to y = -2 and -1 and are expected to be
    // 0. Clamping would repeat row 0 there.
    for (int mode : {1, 3}) {
        const auto dst = warp(src, d, d, {1, 0, 0, 2, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, mode);
        for (std::int64_t z = 0; z < 3; z++)
            for (std::int64_t y = 0; y < 6; y++)
                for (std::int64_t x = 0; x < 4; x++)
                    EXPECT_NEAR(at(dst, d, x, y, z), y < 2 ? 0.0f : at(src, d, x, y - 2, z), 1e-6);
    }
}

TEST(AffineWarp, IdentityCopiesAndPadsWithoutInterpolation)
{
    const Dims sd = {3, 2, 2}, od = {5, 4, 3};
    const auto src = randomVolume(sd, 9);
    // Within 0.001 of the identity counts as the identity: an exact copy.
    const Mat4 nearlyI = {1.0005, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0.0009, 0, 0, 0, 1};
    EXPECT_EQ(warp(src, sd, sd, nearlyI, 3), src);
    // Mode 0 clamps, yet zeros are expected beyond the source: the border that counts is that of
    // the padded frame, not that of the source.
    EXPECT_EQ(warp(src, sd, od, nearlyI, 0), padTo(src, sd, od));
}

TEST(AffineWarp, ZScaleSamplesPlanesAtHalfPositions)
{
    const Dims sd = {3, 4, 10}, od = {3, 4, 20};
    const auto src = randomVolume(sd, 4);
    // In 1-based coordinates p = 2s, so plane z reads source position (z - 1) / 2: plane 0 reads
    // -0.5, half of it outside, plane 1 reads 0, plane 2 reads 0.5 and plane 19 reads 9.
    const auto dst = warp(src, sd, od, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1}, interpModeTrilinearZero);
    for (std::int64_t y = 0; y < 4; y++)
        for (std::int64_t x = 0; x < 3; x++) {
            EXPECT_NEAR(at(dst, od, x, y, 0), 0.5f * at(src, sd, x, y, 0), 1e-6);
            EXPECT_NEAR(at(dst, od, x, y, 1), at(src, sd, x, y, 0), 1e-6);
            EXPECT_NEAR(at(dst, od, x, y, 2), 0.5f * (at(src, sd, x, y, 0) + at(src, sd, x, y, 1)), 1e-6);
            EXPECT_NEAR(at(dst, od, x, y, 3), at(src, sd, x, y, 1), 1e-6);
            EXPECT_NEAR(at(dst, od, x, y, 19), at(src, sd, x, y, 9), 1e-6);
        }
}

// Half a voxel along x on a constant volume: left-out cubic taps of weight -1/16 show at the
// borders, trilinear only loses the half-covered last column.
TEST(AffineWarp, HalfVoxelShiftEdgeValues)
{
    const Dims d = {8, 3, 4};
    const float v = 3.0f;
    const std::vector<float> src(count(d), v);
    const Mat4 A = {1, 0, 0, 0, 0, 1, 0, -0.5, 0, 0, 1, 0, 0, 0, 0, 1};
    const auto cub = warp(src, d, d, A, interpModeCubicZero);
    const auto lin = warp(src, d, d, A, interpModeTrilinearZero);
    for (std::int64_t x = 0; x < 8; x++) {
        // Output x reads source x + 0.5. At x = 0 and x = 6 one outer tap of -1/16 is missing,
        // leaving 17/16 = 1.0625. At x = 7 the taps at 8 and 9 are missing, leaving -1/16 + 9/16 =
        // 0.5.
        const float expCubic = (x == 0 || x == 6) ? 1.0625f * v : (x == 7 ? 0.5f * v : v);
        EXPECT_NEAR(at(cub, d, x, 1, 2), expCubic, 1e-5) << x;
        EXPECT_NEAR(at(lin, d, x, 1, 2), x == 7 ? 0.5f * v : v, 1e-5) << x;
    }
}

TEST(AffineInterpolators, CubicReproducesLinearFunctionsInside)
{
    const Dims d = {9, 8, 7};
    std::vector<float> vol(count(d));
    auto f = [](double x, double y, double z) { return 0.7 * x - 1.3 * y + 0.4 * z + 2.0; };
    for (std::int64_t z = 0; z < 7; z++)
        for (std::int64_t y = 0; y < 8; y++)
            for (std::int64_t x = 0; x < 9; x++) vol[x + 9 * (y + 8 * z)] = static_cast<float>(f(x, y, z));
    std::mt19937 rng(2);
    // The ranges keep all four cubic taps within the volume: x below 5.99 reads at most index 7 of
    // 9, y at most 6 of 8 and z at most 5 of 7. Both border rules must therefore give the same
    // value.
    std::uniform_real_distribution<float> ux(1.0f, 5.99f), uy(1.0f, 4.99f), uz(1.0f, 3.99f);
    for (int k = 0; k < 200; k++) {
        const float x = ux(rng), y = uy(rng), z = uz(rng);
        EXPECT_NEAR(interpCubicZero(x, y, z, d.data(), vol.data()), f(x, y, z), 1e-4);
        EXPECT_NEAR(interpCubicClamp(x, y, z, d.data(), vol.data()), f(x, y, z), 1e-4);
        EXPECT_NEAR(interpTrilinearZero(x, y, z, d.data(), vol.data()), f(x, y, z), 1e-4);
    }
}

TEST(AffineInterpolators, ClampReadsEdgeAndZeroReadsNothingOutside)
{
    const Dims d = {4, 3, 2};
    const auto vol = randomVolume(d, 8);
    const float nan = std::nanf("");
    // A position and the voxel whose value the clamping interpolators must return for it.
    struct Probe { float x, y, z; std::int64_t ex, ey, ez; };
    // One coordinate of each probe lies outside by more than the cubic reach, or is not a number;
    // the others are whole, so a single voxel decides the result. 1e30 does not fit a 64-bit
    // integer, so a plain cast to an index would be undefined. NaN is expected to clamp to index
    // 0.
    const Probe probes[] = {{-5.0f, 1.0f, 1.0f, 0, 1, 1}, {2.0f, 40.0f, 0.0f, 2, 2, 0},
                            {3.0f, 0.0f, -1e30f, 3, 0, 0}, {1e30f, 2.0f, 1.0f, 3, 2, 1}, {1.0f, nan, 0.0f, 1, 0, 0}};
    using Fn = float (*)(float, float, float, const std::int64_t*, const float*);
    for (Fn clampFn : {Fn(interpCubicClamp), Fn(interpTrilinearClamp)})
        for (const auto& p : probes)
            EXPECT_NEAR(clampFn(p.x, p.y, p.z, d.data(), vol.data()), at(vol, d, p.ex, p.ey, p.ez), 1e-6);
    for (Fn zeroFn : {Fn(interpCubicZero), Fn(interpTrilinearZero)})
        for (const auto& p : probes)
            EXPECT_EQ(zeroFn(p.x, p.y, p.z, d.data(), vol.data()), 0.0f);
}

TEST(AffineWarp, ThreadCountDoesNotChangeTheResult)
{
    // This is identityCropped, where x shrinks from 9 to 7 and y grows from 4 to 5.
    const auto c = geometryCases().back();
    const auto src = randomVolume(c.src, 21);
    for (int mode = 0; mode < 4; mode++) {
        const auto one = warp(src, c.src, c.out, c.A, mode, 1);
        // Exact equality, with no tolerance: splitting the work must not alter a single value. The
        // last comparison uses -1, the default of warp().
        EXPECT_EQ(one, warp(src, c.src, c.out, c.A, mode, 3));
        EXPECT_EQ(one, warp(src, c.src, c.out, c.A, mode, -1));
    }
}

// The worker's batched inner loop must give exactly what the interpolators give voxel by voxel.
TEST(AffineWarp, WorkerMatchesInterpolatorsBitForBit)
{
    const Dims d = {13, 9, 7};
    const auto src = randomVolume(d, 17);
    // Row r gives source coordinate r from the output x, y, z, both taken relative to the volume
    // centre, with the shift in the fourth column. These are 0-based and in x, y, z order, unlike
    // the 4x4 matrices.
    affineWarpMap map = {{{0.93f, -0.31f, 0.12f, 0.4f}, {0.33f, 0.95f, -0.05f, -0.6f}, {-0.1f, 0.07f, 1.02f, 0.25f}}};
    using Fn = float (*)(float, float, float, const std::int64_t*, const float*);
    // Indexed by mode, so the order must follow the mode numbers.
    const Fn interp[4] = {interpTrilinearClamp, interpTrilinearZero, interpCubicClamp, interpCubicZero};
    // Half of each extent in d; it must change together with d.
    const float h[3] = {6.5f, 4.5f, 3.5f};
    for (int mode = 0; mode < 4; mode++) {
        std::vector<float> dst(count(d));
        affineWarpThreads(src.data(), dst.data(), d.data(), map, mode, 2);
        for (std::int64_t z = 0; z < d[2]; z++)
            for (std::int64_t y = 0; y < d[1]; y++)
                for (std::int64_t x = 0; x < d[0]; x++) {
                    float s[3];
                    // The grouping matters: float addition is not associative, so adding the z, y
                    // and x terms in another order could change the last bit and fail the exact
                    // comparison below.
                    for (int r = 0; r < 3; r++)
                        s[r] = (((map.F[r][3] + h[r]) + (float(z) - h[2]) * map.F[r][2]) + (float(y) - h[1]) * map.F[r][1]) +
                               (float(x) - h[0]) * map.F[r][0];
                    ASSERT_EQ(at(dst, d, x, y, z), interp[mode](s[0], s[1], s[2], d.data(), src.data()))
                        << "mode " << mode << " at " << x << "," << y << "," << z;
                }
    }
}

// Each slab of the output frame warped from only the box of the source it reads equals the same
// planes of the whole-volume warp bit for bit: the demo's four views and matrices (and the
// identity), every mode, a frame larger than the views (clamping then sees the zero-padded
// source), one of their own extents and one that crops them along x and z.
TEST(AffineWarp, RegionOfTheSourceGivesTheWholeWarpsSlabs)
{
    demoDatasetSettings settings;
    settings.viewX = 32;
    settings.viewY = 24;
    settings.poissonNoise = false;
    demoDataset demo;
    makeDemoDataset(settings, demo);
    std::vector<std::array<float, 16>> matrices = demo.A;
    matrices.push_back({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
    const Dims view = {demo.viewDims[0], demo.viewDims[1], demo.viewDims[2]};
    // The third frame cuts 6 columns and 3 planes from the view and adds 4 rows, so cropping and
    // padding occur in one warp.
    const Dims frames[3] = {
        {demo.refDims[0], demo.refDims[1], demo.refDims[2]}, view, {view[0] - 6, view[1] + 4, view[2] - 3}};
    for (const Dims& out : frames)
        for (std::size_t m = 0; m < matrices.size(); m++) {
            // There can be more matrices than views, since the identity was appended; the
            // remainder starts again at the first view.
            const std::vector<float>& src = demo.views[m % demo.views.size()];
            const float* A = matrices[m].data();
            for (int mode = 0; mode < 4; mode++) {
                std::vector<float> whole(count(out));
                affineWarpCropping(src.data(), whole.data(), view.data(), out.data(), A, mode, 3);
                bool partial = false;
                for (const zSlab& slab : planZSlabs(out[2], 5, 3)) {
                    // The slab's upper bound is inclusive, while the warp calls take a half-open
                    // range of planes.
                    const std::int64_t z0 = slab.lowerBound, z1 = slab.upperBound + 1;
                    const voxelBox box = affineWarpSourceBox(view.data(), out.data(), A, mode, z0, z1);
                    std::vector<float> region(static_cast<std::size_t>(box.numVoxels()));
                    // Packs the box without gaps, x fastest, with k running on across rows and
                    // planes. The box is half-open along each axis.
                    for (std::int64_t z = box.lower[2], k = 0; z < box.upper[2]; z++)
                        for (std::int64_t y = box.lower[1]; y < box.upper[1]; y++)
                            for (std::int64_t x = box.lower[0]; x < box.upper[0]; x++)
                                region[k++] = at(src, view, x, y, z);
                    // Guards against an empty proof: if each box covered the whole view, the
                    // comparison would pass without testing partial reads.
                    partial = partial || box.numVoxels() < count(view);
                    std::vector<float> planes(static_cast<std::size_t>(out[0] * out[1] * (z1 - z0)), -7.0f);
                    affineWarpRegion(region.data(), box, planes.data(), view.data(), out.data(), z0, z1, A, mode, 2);
                    // Compares bytes, so even 0.0 against -0.0 counts as a difference. The slab
                    // buffer starts at plane z0 of the whole result.
                    ASSERT_EQ(std::memcmp(planes.data(), whole.data() + out[0] * out[1] * z0,
                                          planes.size() * sizeof(float)),
                              0)
                        << "matrix " << m << " mode " << mode << " frame z " << out[2] << " planes " << z0 << " to "
                        << z1;
                }
                EXPECT_TRUE(partial) << "matrix " << m << " mode " << mode << ": every slab read the whole view";
            }
        }
}

TEST(AffineWarp, SmallerOutputIsRefusedAndLeavesDestination)
{
    // Both x and z are smaller in the output, which the single-line check below relies on.
    const Dims sd = {6, 5, 4}, od = {5, 5, 3};
    const auto src = randomVolume(sd, 1);
    std::vector<float> dst(count(od), -7.0f);
    const float A[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1};
    testing::internal::CaptureStdout();
    const int status = statusOf([&] { affineWarp3D(src.data(), dst.data(), sd.data(), od.data(), A, 3); });
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, tarvane::exitCode(tarvane::status::unusableInput));
    // One line, although two axes are smaller.
    EXPECT_EQ(out, "ERROR: code is not ready for output image size smaller than input image size\n");
    EXPECT_EQ(dst, std::vector<float>(count(od), -7.0f));
}

TEST(AffineMatrix, InverseAndPrinting)
{
    // Column-form translation, as affineWarp3D hands P * A^T to the inverse.
    const Mat4 Md = {1.5, 0.2, 0, 0, -0.3, 0.8, 0.1, 0, 0.05, 0, 2.0, 0, 3.0, -4.0, 5.5, 1};
    float M[16], out[16];
    for (int k = 0; k < 16; k++) M[k] = static_cast<float>(Md[k]);
    affine_3d_inverse(M, out);
    const Mat4 ref = inverse(Md);
    for (int k = 0; k < 16; k++) EXPECT_NEAR(out[k], ref[k], 1e-5) << k;

    EXPECT_TRUE(isAffineMatrix(M));
    // The last row already holds the translation 3, -4, 5.5, so spoiling the last column leaves
    // neither form of affine matrix.
    M[3] = 0.5f;  // neither the last row nor the last column is (0, 0, 0, 1)
    EXPECT_FALSE(isAffineMatrix(M));

    testing::internal::CaptureStdout();
    const float P[16] = {0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 2};
    printMatrix4x4(P);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "0.000000\t1.000000\t0.000000\t0.000000\n1.000000\t0.000000\t0.000000\t0.000000\n"
              "0.000000\t0.000000\t1.000000\t0.000000\n0.000000\t0.000000\t0.000000\t2.000000\n");
}

// Refusals throw the project's error with status 2; its text is the refusal line followed by the
// matrix, one column per line, as the program prints it.
TEST(AffineMatrix, NonAffineAndSingularMatricesAreRefusedWithStatus2)
{
    // The message shows P * A^T, not A: the transpose of a15 with its first two rows exchanged,
    // hence the 1 in the second place of the first line. There is no newline at the end.
    const std::string matrixOfA15 = "0.000000\t1.000000\t0.000000\t0.000000\n1.000000\t0.000000\t0.000000\t0.000000\n"
                                    "0.000000\t0.000000\t1.000000\t0.000000\n0.000000\t0.000000\t0.000000\t2.000000";
    const std::string nonAffine = "ERROR: affine_3d_inverse: trying to calculate inverse of a non-affine matrix\n";
    const float a15[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 2};
    // Last row not (0, 0, 0, 1) but no translation: refused the same way.
    const float lastRow[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.5, 0, 0, 1};
    const float singular[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const struct {
        const float* A;
        std::string textStart;
    } cases[] = {
        {a15, nonAffine + matrixOfA15},
        {lastRow, nonAffine},
        {singular, "ERROR: affine_3d_inverse: matrix is close to singular\n0.000000\t1.000000"},
    };
    const Dims d = {4, 4, 4};
    std::vector<float> src(64, 1.0f), dst(64, -7.0f);
    for (const auto& c : cases) {
        try {
            affineWarp3D(src.data(), dst.data(), d.data(), d.data(), c.A, 3);
            // Reached only if the call returns without throwing. It records a failure, and the
            // loop goes on to the next case.
            ADD_FAILURE() << c.textStart;
        } catch (const tarvane::error& e) {
            EXPECT_EQ(e.status(), tarvane::status::unusableInput);
            EXPECT_EQ(std::string(e.what()).substr(0, c.textStart.size()), c.textStart);
            // One newline ends the refusal line and three separate the four matrix lines.
            EXPECT_EQ(std::count(e.what(), e.what() + std::strlen(e.what()), '\n'), 4) << e.what();
        }
        EXPECT_EQ(dst, std::vector<float>(64, -7.0f));  // nothing written
    }
}

// The footprint against a count over every output voxel of the double-precision pull-back: the
// share of voxels whose source position lies within the source's voxel cells.
TEST(AffineFootprint, MatchesCountOfPulledBackVoxels)
{
    const double th = 0.5, ca = std::cos(th), sa = std::sin(th);
    const Mat4 turned = {1.1 * ca, -1.1 * sa, 0.2, 1.3, 1.1 * sa, 1.1 * ca, 0.1, -0.7, 0.05, 0, 0.9, 0.4, 0, 0, 0, 1};
    // Expected shares vary widely: the half shift keeps rows 3 to 5 of 6, while the case shrunk to
    // a hundredth and the one moved by 100 keep nothing, because even their nearest voxel pulls
    // back beyond the source.
    const struct {
        const char* name;
        Mat4 A;
        Dims src, out;
        double tolerance;  // 0 where the sampling grid is every voxel
    } cases[] = {
        {"z scale 2", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1}, {8, 6, 5}, {8, 6, 12}, 0},
        {"shifted half out along y", {1, 0, 0, 3, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, {7, 6, 5}, {7, 6, 5}, 0},
        {"turned and scaled", fromXYZ(turned), {9, 8, 7}, {10, 8, 9}, 0},
        {"shrunk to a hundredth", {0.01, 0, 0, 0, 0, 0.01, 0, 0, 0, 0, 0.01, 0, 0, 0, 0, 1}, {30, 30, 30}, {30, 30, 30}, 0},
        {"entirely outside", {1, 0, 0, 0, 0, 1, 0, 100, 0, 0, 1, 0, 0, 0, 0, 1}, {8, 8, 8}, {8, 8, 8}, 0},
        {"sampled on a grid", fromXYZ(turned), {150, 120, 90}, {160, 128, 100}, 0.01},
    };
    for (const auto& c : cases) {
        const Mat4 Ainv = inverse(c.A);
        std::int64_t inside = 0;
        for (std::int64_t z = 0; z < c.out[2]; z++)
            for (std::int64_t y = 0; y < c.out[1]; y++)
                for (std::int64_t x = 0; x < c.out[0]; x++) {
                    const std::array<double, 3> s = pullBack(Ainv, x, y, z);
                    bool in = true;
                    for (int a = 0; a < 3; a++)
                        in = in && s[a] >= -0.5 && s[a] <= static_cast<double>(c.src[a]) - 0.5;
                    inside += in ? 1 : 0;
                }
        float Af[16];
        for (int k = 0; k < 16; k++) Af[k] = static_cast<float>(c.A[k]);
        const double expected = static_cast<double>(inside) / static_cast<double>(count(c.out));
        // The small extra term allows for rounding in the division where the tolerance is 0.
        EXPECT_NEAR(warpedFootprint(c.src.data(), c.out.data(), Af), expected, c.tolerance + 1e-12) << c.name;
    }

    // The identity places the source at the origin corner: the share of its extents.
    const Dims sd = {3, 2, 2}, od = {6, 4, 3};
    const float I[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // 3 * 2 * 2 source voxels out of 6 * 4 * 3 output voxels.
    EXPECT_DOUBLE_EQ(warpedFootprint(sd.data(), od.data(), I), 12.0 / 72.0);
}

}  // namespace
