// The registration check on two datasets, each correct and with the mistakes users make when they
// copy registrations: the views are planned and checked in memory as tarvane and the Python
// package do, and exactly the views that are misplaced draw the warning.
#include "pipeline/registrationCheck.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "demo/demoDataset.h"
#include "pipeline/driverSteps.h"
#include "pipeline/heldViewsFusion.h"
#include "pipeline/runCheck.h"
#include "statusOf.h"
#include "plan/runPlan.h"
#include "warp/affineTransform.h"
#include "warp/worldFrame.h"

namespace {

// Views with their registrations in the world convention (affine) and PSFs in the output frame.
struct registeredViews {
    std::int64_t dims[3] = {0, 0, 0};
    std::vector<std::vector<float>> views;
    std::vector<worldMatrix> W;
    std::int64_t psfDims[3] = {0, 0, 0};
    std::vector<std::vector<float>> psfs;
};

// The demo of 48 voxels (four views turned about y by quarter turns), registered as
// docs/user/registrations.md derives it.
registeredViews demoViews()
{
    demoDatasetSettings settings;
    settings.viewX = settings.viewY = 48;
    demoDataset demo;
    makeDemoDataset(settings, demo);
    const double n = 48;
    registeredViews v;
    std::copy(demo.viewDims, demo.viewDims + 3, v.dims);
    std::copy(demo.psfDims, demo.psfDims + 3, v.psfDims);
    v.views = demo.views;
    v.psfs = demo.psfs;
    v.W = {worldMatrix{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 2, 0}, worldMatrix{0, 0, 2, 1, 0, 1, 0, 0, -1, 0, 0, n - 2},
           worldMatrix{-1, 0, 0, n - 1, 0, 1, 0, 0, 0, 0, -2, n - 3},
           worldMatrix{0, 0, -2, n - 2, 0, 1, 0, 0, 1, 0, 0, -1}};
    return v;
}

// Another specimen and other angles: Gaussian blobs of several sizes seen by four views of
// 40 x 40 x 20 voxels (z spacing 2) turned about x by 0, 40, 95 and 150 degrees about the
// specimen's centre, each blurred along its own z (a Gaussian blob blurred by a Gaussian PSF is a
// Gaussian, so every view is computed exactly, without a warp), with Poisson noise on a background.
registeredViews blobViews()
{
    const std::int64_t X = 40, Y = 40, Z = 20;
    const double c[3] = {0.5 * (X - 1), 0.5 * (Y - 1), double(Z - 1)};  // centre, world
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    struct blob {
        double at[3], sigma, height;
    };
    std::vector<blob> blobs;
    while (blobs.size() < 40) {
        blob b{{(unit(rng) - 0.5) * 28, (unit(rng) - 0.5) * 28, (unit(rng) - 0.5) * 28}, 0.8 + 2.0 * unit(rng),
               300 + 700 * unit(rng)};
        if (b.at[0] * b.at[0] + b.at[1] * b.at[1] + b.at[2] * b.at[2] < 14.0 * 14.0)
            blobs.push_back(b);
    }
    const double sigmaLateral = 1.0, sigmaAxial = 3.0;
    registeredViews v;
    v.dims[0] = X, v.dims[1] = Y, v.dims[2] = Z;
    for (const double degrees : {0.0, 40.0, 95.0, 150.0}) {
        const double a = degrees * M_PI / 180.0, co = std::cos(a), si = std::sin(a);
        // world = R (S v - c) + c, R turning about x, S = diag(1, 1, 2).
        const double R[3][3] = {{1, 0, 0}, {0, co, -si}, {0, si, co}};
        worldMatrix W{};
        for (int r = 0; r < 3; ++r) {
            double t = c[r];
            for (int k = 0; k < 3; ++k) {
                W[4 * r + k] = R[r][k] * (k == 2 ? 2.0 : 1.0);
                t -= R[r][k] * c[k];
            }
            W[4 * r + 3] = t;
        }
        v.W.push_back(W);
        // The PSF's covariance in the world: R diag(l, l, a) R^T.
        double P[3][3];
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k)
                P[r][k] = R[r][0] * R[k][0] * sigmaLateral * sigmaLateral + R[r][1] * R[k][1] * sigmaLateral * sigmaLateral +
                          R[r][2] * R[k][2] * sigmaAxial * sigmaAxial;
        std::vector<float> view(std::size_t(X * Y * Z));
        std::poisson_distribution<int> noise;
        for (std::int64_t z = 0; z < Z; ++z)
            for (std::int64_t y = 0; y < Y; ++y)
                for (std::int64_t x = 0; x < X; ++x) {
                    const double w[3] = {W[0] * x + W[1] * y + W[2] * z + W[3] - c[0], W[4] * x + W[5] * y + W[6] * z + W[7] - c[1],
                                         W[8] * x + W[9] * y + W[10] * z + W[11] - c[2]};
                    double value = 100.0;
                    for (const blob& b : blobs) {
                        double S[3][3];
                        for (int r = 0; r < 3; ++r)
                            for (int k = 0; k < 3; ++k)
                                S[r][k] = P[r][k] + (r == k ? b.sigma * b.sigma : 0.0);
                        const double d[3] = {w[0] - b.at[0], w[1] - b.at[1], w[2] - b.at[2]};
                        const double det = S[0][0] * (S[1][1] * S[2][2] - S[1][2] * S[2][1]) -
                                           S[0][1] * (S[1][0] * S[2][2] - S[1][2] * S[2][0]) +
                                           S[0][2] * (S[1][0] * S[2][1] - S[1][1] * S[2][0]);
                        // d^T S^-1 d through the adjugate.
                        double q = 0.0;
                        for (int r = 0; r < 3; ++r)
                            for (int k = 0; k < 3; ++k) {
                                const int r1 = (k + 1) % 3, r2 = (k + 2) % 3, k1 = (r + 1) % 3, k2 = (r + 2) % 3;
                                q += d[r] * d[k] * (S[r1][k1] * S[r2][k2] - S[r1][k2] * S[r2][k1]) / det;
                            }
                        value += b.height * std::pow(b.sigma, 3) / std::sqrt(det) * std::exp(-0.5 * q);
                    }
                    noise.param(std::poisson_distribution<int>::param_type(value));
                    view[std::size_t(x + X * (y + Y * z))] = float(noise(rng));
                }
        v.views.push_back(std::move(view));
    }
    // Every PSF a round Gaussian: the check compares views, not PSFs.
    v.psfDims[0] = v.psfDims[1] = v.psfDims[2] = 7;
    std::vector<float> psf(343);
    for (int k = 0; k < 343; ++k) {
        const double x = k % 7 - 3, y = (k / 7) % 7 - 3, z = k / 49 - 3;
        psf[std::size_t(k)] = float(std::exp(-0.5 * (x * x + y * y + z * z)));
    }
    v.psfs.assign(4, psf);
    return v;
}

// The mistakes, made to the views' files and matrices.
enum class mistake { none, pastedIntoA, oneBasedTool, exchangedFiles, invertedMatrix, view1MovedAlongX };

// The matrix a registration tool that counts voxels from 1 writes for W: world + 1 = L (v + 1) + t'.
worldMatrix oneBased(worldMatrix W)
{
    for (int r = 0; r < 3; ++r)
        W[4 * r + 3] -= W[4 * r] + W[4 * r + 1] + W[4 * r + 2] - 1.0;
    return W;
}

// The inverse map, from the world into the view, as some tools export it.
worldMatrix inverted(const worldMatrix& W)
{
    float M[16] = {}, inverse[16];
    for (int k = 0; k < 12; ++k)
        M[k] = float(W[k]);
    M[15] = 1.0f;
    affine_3d_inverse(M, inverse);
    worldMatrix I{};
    for (int k = 0; k < 12; ++k)
        I[k] = inverse[k];
    return I;
}

// The registration warnings of a run planned in memory, as tarvane plans it, on the first
// numViews views: the views they name, and every warning's text.
struct checked {
    int status = 0;
    std::set<int> views;
    std::vector<std::string> texts;
};

checked checkViews(const registeredViews& data, mistake m, int numViews)
{
    fusionRun r;
    runParameters& p = r.parameters;
    const int V = numViews;
    p.numViews = V;
    for (int j = 0; j < V; ++j) {
        worldMatrix W = data.W[std::size_t(j)];
        if (m == mistake::oneBasedTool)
            W = oneBased(W);
        if (m == mistake::invertedMatrix && j == 2)
            W = inverted(W);
        if (m == mistake::view1MovedAlongX && j == 1)
            W[3] += 3.0;
        if (m == mistake::pastedIntoA) {
            p.A.emplace_back(W.begin(), W.end());
            p.A.back().insert(p.A.back().end(), {0.0f, 0.0f, 0.0f, 1.0f});
        } else {
            p.affine.push_back(W);
            p.A.emplace_back();
        }
    }
    p.psfInViewFrame.assign(std::size_t(V), false);
    p.anisotropyZ = anisotropyZfromMatrices(p);
    findDevices(r, 0);
    r.full_img.resize(std::size_t(V));
    r.full_psf.resize(std::size_t(V));
    for (int j = 0; j < V; ++j) {
        // Views 1 and 2 (of two: 0 and 1) read from each other's files.
        const int first = V == 2 ? 0 : 1;
        const int file = m == mistake::exchangedFiles && (j == first || j == first + 1) ? 2 * first + 1 - j : j;
        r.full_img.setImage(std::size_t(j), data.views[std::size_t(file)].data(), data.dims);
        r.full_psf.setImage(std::size_t(j), data.psfs[std::size_t(j)].data(), data.psfDims);
    }
    checked result;
    result.status = statusOf([&] { planWholeVolume(p, heldSource(r, true), r.plan); });
    if (result.status != 0)
        return result;
    const std::string prefix = " does not agree with the other views where they overlap (";
    for (const std::string& warning : planWarnings(r)) {
        if (warning.rfind("view ", 0) == 0 && warning.find(prefix) != std::string::npos) {
            result.views.insert(std::stoi(warning.substr(5)));
            result.texts.push_back(warning);
        }
        // Of two views, neither can be told to be the wrong one.
        if (warning.rfind("views 0 and 1 do not agree with each other where they overlap (", 0) == 0) {
            result.views.insert({0, 1});
            result.texts.push_back(warning);
        }
    }
    return result;
}

TEST(registrationCheck, warnsExactlyTheMisplacedViews)
{
    const registeredViews demo = demoViews(), blobs = blobViews();
    const std::set<int> all{0, 1, 2, 3};
    const struct {
        const char* what;
        const registeredViews& data;
        mistake m;
        std::set<int> warned;
        std::string figures;  // in every warning's parenthesis
        int numViews = 4;
    } cases[] = {
        {"demo, correct", demo, mistake::none, {}, ""},
        {"demo, registrations pasted into A", demo, mistake::pastedIntoA, all, ""},
        // Every view moved by a voxel or two, each its own way: none agrees with another.
        {"demo, a 1-based tool's matrices", demo, mistake::oneBasedTool, all, ""},
        {"demo, the files of views 1 and 2 exchanged", demo, mistake::exchangedFiles, {1, 2}, ""},
        {"demo, the matrix of view 2 inverted", demo, mistake::invertedMatrix, {2}, ""},
        {"blobs, correct", blobs, mistake::none, {}, ""},
        {"blobs, registrations pasted into A", blobs, mistake::pastedIntoA, all, ""},
        {"blobs, a 1-based tool's matrices", blobs, mistake::oneBasedTool, all, ""},
        {"blobs, the files of views 1 and 2 exchanged", blobs, mistake::exchangedFiles, {1, 2}, ""},
        {"blobs, the matrix of view 2 inverted", blobs, mistake::invertedMatrix, {2}, ""},
        // Placed 3 voxels too far along x, view 1 would agree moved back by as much.
        {"demo, view 1 moved along x", demo, mistake::view1MovedAlongX, {1}, "if moved by about (-3, 0, 0) voxels"},
        {"blobs, two views", blobs, mistake::none, {}, "", 2},
        {"blobs, two views exchanged", blobs, mistake::exchangedFiles, {0, 1}, "", 2},
    };
    for (const auto& c : cases) {
        const checked result = checkViews(c.data, c.m, c.numViews);
        EXPECT_EQ(result.status, 0) << c.what;
        EXPECT_EQ(result.views, c.warned) << c.what;
        for (const std::string& text : result.texts) {
            EXPECT_NE(text.find(c.numViews == 2 ? "); the matrix, the file or the place in the list of one of them may be wrong"
                                                 : "); its matrix, its file or its place in the list may be wrong"),
                      std::string::npos)
                << c.what << ": " << text;
            EXPECT_NE(text.find(c.figures), std::string::npos) << c.what << ": " << text;
        }
    }
}

}  // namespace

namespace {

// Box means of x and y, the middle plane of every step along z, partial boxes at the far ends
// left out: values written out for a volume whose voxel (x, y, z) holds x + 10 y + 100 z.
TEST(registrationCheck, coarseCopyOfAView)
{
    const std::int64_t dims[3] = {5, 4, 7};
    std::vector<float> volume;
    for (std::int64_t z = 0; z < dims[2]; ++z)
        for (std::int64_t y = 0; y < dims[1]; ++y)
            for (std::int64_t x = 0; x < dims[0]; ++x)
                volume.push_back(float(x + 10 * y + 100 * z));
    for (const std::int64_t planesPerRead : {1, 3, 7}) {
        std::vector<std::int64_t> reads;
        const coarseView v = readCoarseView(dims, {2, 2, 3}, planesPerRead, [&](std::int64_t z0, std::int64_t z1, float* out) {
            reads.push_back(z0);
            std::copy(volume.begin() + z0 * 20, volume.begin() + z1 * 20, out);
        });
        ASSERT_EQ(v.dims[0], 2);
        ASSERT_EQ(v.dims[1], 2);
        ASSERT_EQ(v.dims[2], 2);
        // Planes 1 and 4, the middles of 0-2 and 3-5; plane 6 is a partial step.
        for (std::int64_t cz = 0; cz < 2; ++cz)
            for (std::int64_t cy = 0; cy < 2; ++cy)
                for (std::int64_t cx = 0; cx < 2; ++cx)
                    EXPECT_FLOAT_EQ(v.values[std::size_t(cx + 2 * (cy + 2 * cz))],
                                    float(2 * cx + 0.5 + 10 * (2 * cy + 0.5) + 100 * (3 * cz + 1)))
                        << planesPerRead << ": " << cx << ", " << cy << ", " << cz;
        EXPECT_EQ(reads.front(), 1) << planesPerRead;
        EXPECT_EQ(reads.size(), planesPerRead >= 4 ? 1u : 2u) << planesPerRead;
    }
}

}  // namespace
