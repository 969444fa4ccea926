#include "warp/worldFrame.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "warp/affineTransform.h"
#include "warp/psfInFrame.h"

namespace {

using Mat4f = std::array<float, 16>;

// Where A (the warp's convention) sends 0-based view voxel v, as 0-based frame x, y, z: A acts on
// (v_y + 1, v_x + 1, v_z + 1, 1) and gives (p_y + 1, p_x + 1, p_z + 1, 1).
std::array<double, 3> throughA(const Mat4f& A, const std::array<double, 3>& v)
{
    const double q[4] = {v[1] + 1, v[0] + 1, v[2] + 1, 1};
    double r[3] = {0, 0, 0};
    for (int i = 0; i < 3; i++)
        for (int k = 0; k < 4; k++) r[i] += static_cast<double>(A[4 * i + k]) * q[k];
    return {r[1] - 1, r[0] - 1, r[2] - 1};
}

// Worked by hand from the world convention (0-based x, y, z into the world, frame voxel p centred
// at world origin + p) and the rule of A (1-based, x and y exchanged).
TEST(AffineFromWorldConvention, HandWorkedMatrices)
{
    const struct {
        const char* name;
        worldMatrix W;
        std::array<double, 3> origin;
        Mat4f A;
    } cases[] = {
        {"identity", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}, {0, 0, 0}, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
        // View 0 with its z calibration: its own frame starts one plane below its first voxel.
        {"z scale 2", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 2, 0}, {0, 0, -1}, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1}},
        // x moves to A's second row, y to its first.
        {"translation", {1, 0, 0, 5, 0, 1, 0, -3, 0, 0, 1, 2}, {0, 0, 0},
         {1, 0, 0, -3, 0, 1, 0, 5, 0, 0, 1, 2, 0, 0, 0, 1}},
        {"frame origin", {1, 0, 0, 5, 0, 1, 0, -3, 0, 0, 1, 2}, {5, -3, 2}, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
        // y' = -z, z' = y: the 1-based shift adds 1 - (-1) to y'.
        {"quarter turn about x", {1, 0, 0, 0, 0, 0, -1, 0, 0, 1, 0, 0}, {0, 0, 0},
         {0, 0, -1, 2, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1}},
        // x' = z, z' = -x.
        {"quarter turn about y", {0, 0, 1, 0, 0, 1, 0, 0, -1, 0, 0, 0}, {0, 0, 0},
         {1, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 2, 0, 0, 0, 1}},
        // x' = -y, y' = x.
        {"quarter turn about z", {0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0}, {0, 0, 0},
         {0, 1, 0, 0, -1, 0, 0, 2, 0, 0, 1, 0, 0, 0, 0, 1}},
        // The demo's second view (viewX 128): turned about y, z stretched by 2, in view 0's frame.
        {"demo view 1", {0, 0, 2, 1, 0, 1, 0, 0, -1, 0, 0, 126}, {0, 0, -1},
         {1, 0, 0, 0, 0, 0, 2, 0, 0, -1, 0, 129, 0, 0, 0, 1}},
    };
    for (const auto& c : cases) {
        const Mat4f A = affineFromWorldConvention(c.W, c.origin);
        for (int k = 0; k < 16; k++)
            EXPECT_EQ(A[k], c.A[k]) << c.name << " entry " << k;
        // And the meaning: every corner voxel lands where the world matrix puts it, less the origin.
        for (double x : {0.0, 9.0})
            for (double y : {0.0, 7.0})
                for (double z : {0.0, 5.0}) {
                    const std::array<double, 3> p = throughA(A, {x, y, z});
                    for (int d = 0; d < 3; d++) {
                        const double world = c.W[4 * d] * x + c.W[4 * d + 1] * y + c.W[4 * d + 2] * z + c.W[4 * d + 3];
                        EXPECT_DOUBLE_EQ(p[d], world - c.origin[d]) << c.name << " axis " << d;
                    }
                }
    }
}

TEST(OutputFrameFromWorld, ViewZeroBoxAndUnion)
{
    const worldMatrix identity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    const auto shifted = [&](double x) {
        worldMatrix W = identity;
        W[3] = x;
        return W;
    };
    const struct {
        const char* name;
        std::vector<worldMatrix> W;
        std::vector<volumeExtents> dims;
        bool unionOfViews;
        std::array<double, 3> origin;
        volumeExtents extents;
    } cases[] = {
        {"identity", {identity}, {{10, 8, 6}}, false, {0, 0, 0}, {10, 8, 6}},
        // As A = diag(1, 1, 2) gives it: x, y and 2 z, view 0's z on plane 2 z + 1.
        {"z scale 2", {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 2, 0}}, {{128, 128, 64}}, false, {0, 0, -1}, {128, 128, 128}},
        // ceil(2.5 * 101) planes, view 0's z on plane 2.5 (z + 1) - 1.
        {"z scale 2.5", {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 2.5, 0}}, {{512, 512, 101}}, false, {0, 0, -1.5}, {512, 512, 253}},
        {"translated", {{1, 0, 0, 5, 0, 1, 0, -3, 0, 0, 1, 2}}, {{10, 8, 6}}, false, {5, -3, 2}, {10, 8, 6}},
        // A view turned about z: its y runs along -x.
        {"turned", {{0, -1, 0, 7, 1, 0, 0, 0, 0, 0, 1, 0}}, {{10, 8, 6}}, false, {0, 0, 0}, {8, 10, 6}},
        {"view 0 of two", {identity, shifted(4)}, {{10, 8, 6}, {10, 8, 6}}, false, {0, 0, 0}, {10, 8, 6}},
        // 4 voxels more along x above; 2.5 below takes 3 whole voxels, keeping view 0's grid.
        {"union", {identity, shifted(4), shifted(-2.5)}, {{10, 8, 6}, {10, 8, 6}, {10, 8, 6}}, true, {-3, 0, 0}, {17, 8, 6}},
        {"union inside view 0", {identity, shifted(1)}, {{10, 8, 6}, {4, 8, 6}}, true, {0, 0, 0}, {10, 8, 6}},
    };
    for (const auto& c : cases) {
        const worldFrame frame = outputFrameFromWorld(c.W, c.dims, c.unionOfViews);
        for (int d = 0; d < 3; d++) {
            EXPECT_DOUBLE_EQ(frame.origin[d], c.origin[d]) << c.name << " axis " << d;
            EXPECT_EQ(frame.extents[d], c.extents[d]) << c.name << " axis " << d;
        }
    }
}

// End to end through the warp: a bright voxel of a view turned about y with z stretched by 2
// lands on the frame voxel its world matrix names.
TEST(AffineFromWorldConvention, WarpPutsVoxelsWhereTheWorldMatrixSays)
{
    const volumeExtents view = {12, 5, 6};
    const worldMatrix W0 = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 2, 0};
    const worldMatrix W1 = {0, 0, 2, 1, 0, 1, 0, 0, -1, 0, 0, 10};
    const worldFrame frame = outputFrameFromWorld({W0, W1}, {view, view}, false);
    ASSERT_EQ(frame.extents, (volumeExtents{12, 5, 12}));
    const Mat4f A = affineFromWorldConvention(W1, frame.origin);
    for (const std::array<std::int64_t, 3> v : {std::array<std::int64_t, 3>{3, 2, 1}, {8, 0, 4}, {0, 4, 5}}) {
        std::vector<float> src(view[0] * view[1] * view[2], 0.0f);
        src[v[0] + view[0] * (v[1] + view[1] * v[2])] = 1.0f;
        std::vector<float> dst(frame.extents[0] * frame.extents[1] * frame.extents[2], -1.0f);
        affineWarpCropping(src.data(), dst.data(), view.data(), frame.extents.data(), A.data(), interpModeCubicZero);
        std::int64_t p[3];
        for (int d = 0; d < 3; d++)
            p[d] = static_cast<std::int64_t>(W1[4 * d] * v[0] + W1[4 * d + 1] * v[1] + W1[4 * d + 2] * v[2] + W1[4 * d + 3] -
                                             frame.origin[d]);
        EXPECT_NEAR(dst[p[0] + frame.extents[0] * (p[1] + frame.extents[1] * p[2])], 1.0f, 1e-6f) << v[0] << v[1] << v[2];
    }
}

std::int64_t at(const std::int64_t d[3], std::int64_t x, std::int64_t y, std::int64_t z) { return x + d[0] * (y + d[1] * z); }

// PSFs given in their view's sampling: the centre voxel stays the centre, the extents follow the
// map, and frame positions that fall on view voxels keep the values (up to the normalisation).
TEST(PsfIntoFrame, CentredGrownAndNormalised)
{
    const std::int64_t dims[3] = {5, 3, 7};
    std::vector<float> psf(5 * 3 * 7);
    for (std::int64_t z = 0; z < 7; z++)
        for (std::int64_t y = 0; y < 3; y++)
            for (std::int64_t x = 0; x < 5; x++)
                psf[at(dims, x, y, z)] = static_cast<float>(std::exp(-0.5 * ((x - 2) * (x - 2) + (y - 1) * (y - 1) + (z - 3) * (z - 3) / 2.0)));

    // z stretched by 2: 14 planes of cells, grown to odd 15; view plane z on frame plane 7 + 2 (z - 3).
    const double stretch[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 2}};
    std::vector<float> out;
    std::int64_t od[3];
    psfIntoFrame(psf.data(), dims, stretch, out, od);
    ASSERT_EQ(std::vector<std::int64_t>(od, od + 3), (std::vector<std::int64_t>{5, 3, 15}));
    double sum = 0;
    for (float v : out) {
        EXPECT_GE(v, 0.0f);
        sum += v;
    }
    EXPECT_NEAR(sum, 1.0, 1e-5);
    const double ratio = out[at(od, 2, 1, 7)] / psf[at(dims, 2, 1, 3)];
    for (std::int64_t z = 0; z < 7; z++)
        for (std::int64_t x = 0; x < 5; x++)
            EXPECT_NEAR(out[at(od, x, 1, 7 + 2 * (z - 3))], ratio * psf[at(dims, x, 1, z)], 1e-6) << x << " " << z;

    // A quarter turn about y (x' = z, z' = -x) moves the long axis from z to x.
    const double turn[3][3] = {{0, 0, 1}, {0, 1, 0}, {-1, 0, 0}};
    psfIntoFrame(psf.data(), dims, turn, out, od);
    ASSERT_EQ(std::vector<std::int64_t>(od, od + 3), (std::vector<std::int64_t>{7, 3, 5}));
    double psfSum = 0;
    for (float v : psf) psfSum += v;
    for (std::int64_t z = 0; z < 5; z++)
        for (std::int64_t x = 0; x < 7; x++)
            EXPECT_NEAR(out[at(od, x, 0, z)], psf[at(dims, 4 - z, 0, x)] / psfSum, 1e-6) << x << " " << z;
}

// Coarse voxels of f fine ones, centred on the fine centre voxel n / 2: each takes the share of
// every fine cell inside its box, worked out by hand along x.
TEST(PsfCoarsened, IntegratesTheCellsOverCoarseVoxelsCentredOnTheCentre)
{
    const struct {
        std::vector<float> fine;      // along x
        double f;
        std::vector<double> coarse;   // along x, normalised
    } cases[] = {
        // Boxes [-1, 1], [1, 3], [3, 5] in fine positions: cells 1 and 3 are split in halves.
        {{0, 0, 1, 0, 0}, 2.0, {0, 1, 0}},
        {{0, 0, 0, 1, 0}, 2.0, {0, 0.5, 0.5}},
        {{1, 1, 1, 1, 1}, 2.0, {0.3, 0.4, 0.3}},
        // One box [-0.5, 2.5] holds all three cells.
        {{1, 2, 1}, 3.0, {1}},
        // Boxes of 1.5 centred at ..., 0.5, 2, 3.5, ... (the centre cell is 2 of four): cell 1 goes
        // 0.75 into [-0.25, 1.25], 0.25 into [1.25, 2.75], which holds all of cell 2.
        {{0, 2, 2, 0}, 1.5, {0, 0.375, 0.625, 0, 0}},
    };
    for (const auto& c : cases) {
        const std::int64_t dims[3] = {static_cast<std::int64_t>(c.fine.size()), 1, 1};
        std::vector<float> out;
        std::int64_t od[3];
        psfCoarsened(c.fine.data(), dims, c.f, out, od);
        ASSERT_EQ(std::vector<std::int64_t>(od, od + 3),
                  (std::vector<std::int64_t>{static_cast<std::int64_t>(c.coarse.size()), 1, 1}))
            << c.f;
        for (std::size_t q = 0; q < c.coarse.size(); ++q)
            EXPECT_NEAR(out[q], c.coarse[q], 1e-6) << c.f << " voxel " << q;
    }

    // Separable: a cell off the centre along x only, in a 5 x 5 x 3 box, halved.
    const std::int64_t dims[3] = {5, 5, 3};
    std::vector<float> psf(5 * 5 * 3, 0.0f);
    psf[at(dims, 3, 2, 1)] = 4.0f;
    std::vector<float> out;
    std::int64_t od[3];
    psfCoarsened(psf.data(), dims, 2.0, out, od);
    ASSERT_EQ(std::vector<std::int64_t>(od, od + 3), (std::vector<std::int64_t>{3, 3, 3}));
    for (std::int64_t z = 0; z < 3; ++z)
        for (std::int64_t y = 0; y < 3; ++y)
            for (std::int64_t x = 0; x < 3; ++x)
                EXPECT_NEAR(out[at(od, x, y, z)], (y == 1 && z == 1 && x > 0) ? 0.5 : 0.0, 1e-6) << x << y << z;
}

}  // namespace
