#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <complex>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "backend/deviceArray.h"
#include "backend/gpuRuntime.h"
#include "randomValues.h"
#include "statusOf.h"
#include "engine/backProjector.h"
#include "engine/multiviewDeconvolution.h"
#include "engine/multiviewDeconvolutionKernels.h"

namespace {

using dims3 = std::array<int, 3>;

std::size_t voxels(const dims3& d) { return static_cast<std::size_t>(d[0]) * d[1] * d[2]; }

std::size_t at(const dims3& d, int x, int y, int z)
{
    return static_cast<std::size_t>(x) + static_cast<std::size_t>(d[0]) * (y + static_cast<std::size_t>(d[1]) * z);
}

int wrap(int v, int n) { return ((v % n) + n) % n; }

// The input of one block: views, raw (unnormalised) weights and PSFs with their extents.
struct problem {
    dims3 block;
    std::vector<std::vector<float>> views, weights, psfs;
    std::vector<dims3> psfDims;
};

// ---------------------------------------------------------------------------------------------
// Independent double-precision model of the iteration: direct circular convolution with the PSF
// normalised to unit sum and its centre voxel ((k - 1) / 2 along each odd axis) at the origin.

struct psfModel {
    dims3 k;
    std::vector<double> p;
};

psfModel normalised(const std::vector<float>& raw, const dims3& k)
{
    psfModel m{k, std::vector<double>(raw.begin(), raw.end())};
    double s = 0.0;
    for (double v : m.p)
        s += v;
    for (double& v : m.p)
        v /= s;
    return m;
}

// sign +1: (J conv P)(x) = sum_q P(q) J(x - (q - c)); sign -1: (r corr P)(x) = sum_q P(q) r(x + (q - c)).
std::vector<double> circular(const std::vector<double>& in, const dims3& d, const psfModel& m, int sign)
{
    std::vector<double> out(in.size(), 0.0);
    const int c[3] = {(m.k[0] - 1) / 2, (m.k[1] - 1) / 2, (m.k[2] - 1) / 2};
    for (int z = 0; z < d[2]; ++z)
        for (int y = 0; y < d[1]; ++y)
            for (int x = 0; x < d[0]; ++x) {
                double s = 0.0;
                for (int qz = 0; qz < m.k[2]; ++qz)
                    for (int qy = 0; qy < m.k[1]; ++qy)
                        for (int qx = 0; qx < m.k[0]; ++qx) {
                            const int sx = wrap(x - sign * (qx - c[0]), d[0]);
                            const int sy = wrap(y - sign * (qy - c[1]), d[1]);
                            const int sz = wrap(z - sign * (qz - c[2]), d[2]);
                            s += m.p[at(m.k, qx, qy, qz)] * in[at(d, sx, sy, sz)];
                        }
                out[at(d, x, y, z)] = s;
            }
    return out;
}

// Twice the divergence of the normalised gradient: derivative-of-Gaussian (sigma 2, radius 10)
// along each axis with clamped edges, divided by the gradient magnitude (a gradient of 0 stays 0),
// then the clamped central difference next - previous along the same axis.
std::vector<double> tvTerm(const std::vector<double>& J, const dims3& d)
{
    const int R = 10;
    const double sigma = 2.0;
    std::vector<double> taps;
    for (int k = -R; k <= R; ++k)
        taps.push_back(-k / (sigma * sigma) * std::exp(-0.5 * k * k / (sigma * sigma)) / (std::sqrt(2 * M_PI) * sigma));
    std::vector<std::vector<double>> g(3, std::vector<double>(J.size()));
    for (int a = 0; a < 3; ++a)
        for (int z = 0; z < d[2]; ++z)
            for (int y = 0; y < d[1]; ++y)
                for (int x = 0; x < d[0]; ++x) {
                    double s = 0.0;
                    for (int k = -R; k <= R; ++k) {
                        int p[3] = {x, y, z};
                        p[a] = std::clamp(p[a] + k, 0, d[a] - 1);
                        s += J[at(d, p[0], p[1], p[2])] * taps[R - k];
                    }
                    g[a][at(d, x, y, z)] = s;
                }
    std::vector<double> mag(J.size()), tv(J.size(), 0.0);
    for (std::size_t i = 0; i < J.size(); ++i)
        mag[i] = std::sqrt(g[0][i] * g[0][i] + g[1][i] * g[1][i] + g[2][i] * g[2][i]);
    for (int a = 0; a < 3; ++a)
        for (int z = 0; z < d[2]; ++z)
            for (int y = 0; y < d[1]; ++y)
                for (int x = 0; x < d[0]; ++x) {
                    int next[3] = {x, y, z}, prev[3] = {x, y, z};
                    next[a] = std::min(next[a] + 1, d[a] - 1);
                    prev[a] = std::max(prev[a] - 1, 0);
                    const std::size_t n = at(d, next[0], next[1], next[2]), p = at(d, prev[0], prev[1], prev[2]);
                    auto normalisedAt = [&](std::size_t i) { return mag[i] > 0.0 ? g[a][i] / mag[i] : 0.0; };
                    tv[at(d, x, y, z)] += normalisedAt(n) - normalisedAt(p);
                }
    return tv;
}

double zeroIfNotFinite(double v) { return std::isfinite(v) ? v : 0.0; }

// The half spectrum of a real volume by a direct DFT (x frequency fastest, d0 / 2 + 1 of them).
std::vector<std::complex<double>> directDFT(const std::vector<double>& v, const dims3& d, int sign = -1)
{
    std::vector<std::complex<double>> out(voxels(d));
    for (int kz = 0; kz < d[2]; ++kz)
        for (int ky = 0; ky < d[1]; ++ky)
            for (int kx = 0; kx < d[0]; ++kx) {
                std::complex<double> s = 0.0;
                for (int z = 0; z < d[2]; ++z)
                    for (int y = 0; y < d[1]; ++y)
                        for (int x = 0; x < d[0]; ++x)
                            s += v[at(d, x, y, z)] *
                                 std::polar(1.0, sign * 2.0 * M_PI *
                                                     (double(kx) * x / d[0] + double(ky) * y / d[1] + double(kz) * z / d[2]));
                out[at(d, kx, ky, kz)] = s;
            }
    return out;
}

// The unmatched back projector of a PSF as a full spectrum: its OTF by a direct DFT of the PSF
// placed with its centre on voxel 0, the kernel of wienerButterworthKernel on that half spectrum,
// the other half by Hermitian symmetry.
std::vector<std::complex<double>> backProjectorSpectrum(const psfModel& m, const dims3& d)
{
    std::vector<double> placed(voxels(d), 0.0);
    for (int z = 0; z < m.k[2]; ++z)
        for (int y = 0; y < m.k[1]; ++y)
            for (int x = 0; x < m.k[0]; ++x)
                placed[at(d, wrap(x - (m.k[0] - 1) / 2, d[0]), wrap(y - (m.k[1] - 1) / 2, d[1]),
                          wrap(z - (m.k[2] - 1) / 2, d[2]))] = m.p[at(m.k, x, y, z)];
    const std::vector<std::complex<double>> H = directDFT(placed, d);
    const int nx = d[0] / 2 + 1;
    std::vector<float> half(2 * std::size_t(nx) * d[1] * d[2]);
    for (int z = 0; z < d[2]; ++z)
        for (int y = 0; y < d[1]; ++y)
            for (int x = 0; x < nx; ++x) {
                const std::size_t i = x + std::size_t(nx) * (y + std::size_t(d[1]) * z);
                half[2 * i] = float(H[at(d, x, y, z)].real());
                half[2 * i + 1] = float(H[at(d, x, y, z)].imag());
            }
    const std::uint32_t ud[3] = {std::uint32_t(d[0]), std::uint32_t(d[1]), std::uint32_t(d[2])};
    backProjectorSettings settings;
    settings.kind = backProjectorKind::wienerButterworth;
    const std::vector<float> B = wienerButterworthKernel(half.data(), ud, settings);
    std::vector<std::complex<double>> full(voxels(d));
    for (int z = 0; z < d[2]; ++z)
        for (int y = 0; y < d[1]; ++y)
            for (int x = 0; x < d[0]; ++x) {
                const bool stored = x < nx;
                const int sx = stored ? x : d[0] - x, sy = stored ? y : wrap(-y, d[1]), sz = stored ? z : wrap(-z, d[2]);
                const std::size_t i = sx + std::size_t(nx) * (sy + std::size_t(d[1]) * sz);
                const std::complex<double> b(B[2 * i], B[2 * i + 1]);
                full[at(d, x, y, z)] = stored ? b : std::conj(b);
            }
    return full;
}

// r filtered with the full spectrum B: the real part of the inverse DFT of DFT(r) * B.
std::vector<double> filtered(const std::vector<double>& r, const dims3& d, const std::vector<std::complex<double>>& B)
{
    std::vector<std::complex<double>> R = directDFT(r, d);
    for (std::size_t i = 0; i < R.size(); ++i)
        R[i] *= B[i];
    std::vector<double> re(R.size()), im(R.size());
    for (std::size_t i = 0; i < R.size(); ++i)
        re[i] = R[i].real(), im[i] = R[i].imag();
    const std::vector<std::complex<double>> a = directDFT(re, d, +1), b = directDFT(im, d, +1);
    std::vector<double> out(r.size());
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = (a[i] + std::complex<double>(0.0, 1.0) * b[i]).real() / double(r.size());
    return out;
}

std::vector<double> referenceDeconvolution(const problem& pr, bool useWeights, float background, int numIter,
                                           float lambdaTV,
                                           deconvolutionUpdate update = deconvolutionUpdate::standard,
                                           backProjectorKind backProjector = backProjectorKind::matched)
{
    const std::size_t n = voxels(pr.block);
    const std::size_t numViews = pr.views.size();
    std::vector<std::vector<double>> img(numViews, std::vector<double>(n)), w(numViews, std::vector<double>(n));
    std::vector<psfModel> psf;
    for (std::size_t v = 0; v < numViews; ++v) {
        psf.push_back(normalised(pr.psfs[v], pr.psfDims[v]));
        for (std::size_t i = 0; i < n; ++i) {
            const double x = pr.views[v][i];
            img[v][i] = background > 0 ? std::max(x - background, 0.0) : x;
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        double sum = 0.0;
        for (std::size_t v = 0; v < numViews; ++v)
            sum += useWeights ? pr.weights[v][i] : 1.0;
        for (std::size_t v = 0; v < numViews; ++v)
            w[v][i] = sum == 0.0 ? 0.0 : (useWeights ? pr.weights[v][i] : 1.0) / sum;
    }
    std::vector<double> J(n, 0.0);
    for (std::size_t v = 0; v < numViews; ++v)
        for (std::size_t i = 0; i < n; ++i)
            J[i] += w[v][i] * img[v][i];
    // The standard update weighs the corrections by every view's share of the voxel in 255ths:
    // 255 times the weights of views 0 to v, rounded, less the same of views 0 to v - 1.
    std::vector<std::vector<double>> share = w;
    for (std::size_t i = 0; i < n && useWeights; ++i) {
        double upTo = 0.0, before = 0.0;
        for (std::size_t v = 0; v < numViews; ++v) {
            upTo += w[v][i];
            const double rounded = std::floor(255.0 * upTo + 0.5);
            share[v][i] = (rounded - before) / 255.0;
            before = rounded;
        }
    }
    const bool unmatched = backProjector == backProjectorKind::wienerButterworth;
    std::vector<std::vector<std::complex<double>>> B;
    for (std::size_t v = 0; v < numViews && unmatched; ++v)
        B.push_back(backProjectorSpectrum(psf[v], pr.block));
    auto correctionOf = [&](std::size_t v) {
        std::vector<double> ratio = circular(J, pr.block, psf[v], +1);
        for (std::size_t i = 0; i < n; ++i)
            ratio[i] = zeroIfNotFinite(img[v][i] / ratio[i]);
        return unmatched ? filtered(ratio, pr.block, B[v]) : circular(ratio, pr.block, psf[v], -1);
    };
    auto tvDivisors = [&]() {
        std::vector<double> divisor(n, 1.0);
        if (lambdaTV > 0) {
            const std::vector<double> tv = tvTerm(J, pr.block);
            for (std::size_t i = 0; i < n; ++i) {
                divisor[i] = 1.0 - lambdaTV * tv[i];
                divisor[i] = std::isnan(divisor[i]) || divisor[i] < 0.001 ? 0.001 : divisor[i];
            }
        }
        return divisor;
    };
    // Sequential steps and unmatched back projections are floored.
    const bool floored = unmatched || update == deconvolutionUpdate::sequential;
    auto factorOf = [&](double f) { return floored ? std::max(f, double(leastFactor)) : f; };
    auto snapped = [&](double j) { return floored && j < double(leastEstimate) ? 0.0 : j; };
    for (int it = 0; it < numIter; ++it) {
        const std::vector<double> divisor = tvDivisors();
        if (update == deconvolutionUpdate::sequential) {
            for (std::size_t v = 0; v < numViews; ++v) {
                const std::vector<double> c = correctionOf(v);
                for (std::size_t i = 0; i < n; ++i) {
                    double largest = 0.0;
                    for (std::size_t u = 0; u < numViews; ++u)
                        largest = std::max(largest, useWeights ? double(pr.weights[u][i]) : 1.0);
                    const double relative = largest == 0.0 ? 0.0 : (useWeights ? pr.weights[v][i] : 1.0) / largest;
                    const double f = factorOf(useWeights ? 1.0 - relative + relative * c[i] : c[i]);
                    J[i] = snapped(J[i] * (v + 1 == numViews ? f / divisor[i] : f));
                }
            }
            continue;
        }
        std::vector<double> update(n, 0.0);
        for (std::size_t v = 0; v < numViews; ++v) {
            const std::vector<double> correction = correctionOf(v);
            for (std::size_t i = 0; i < n; ++i)
                update[i] += share[v][i] * correction[i];
        }
        for (std::size_t i = 0; i < n; ++i)
            J[i] = snapped(J[i] * factorOf(update[i]) / divisor[i]);
    }
    return J;
}

// ---------------------------------------------------------------------------------------------
// The engine driven as the per-device worker drives it.

struct engineRun {
    int workspaceResult = -1;
    int blockResult = -1;
    std::vector<float> J;
};

// The workspace and the block of pr in engine; stops at the first refusal (its exit status).
void loadEngine(multiviewDeconvolution<float>& engine, engineRun& run, const problem& pr, bool useWeights,
                float background)
{
    const int numViews = static_cast<int>(pr.views.size());
    engine.setNumberOfViews(numViews);
    for (int v = 0; v < numViews; ++v) {
        const std::int64_t k[3] = {pr.psfDims[v][0], pr.psfDims[v][1], pr.psfDims[v][2]};
        engine.psf.setImage(v, pr.psfs[v].data(), k);
    }
    const std::uint32_t block[3] = {static_cast<std::uint32_t>(pr.block[0]), static_cast<std::uint32_t>(pr.block[1]),
                                    static_cast<std::uint32_t>(pr.block[2])};
    run.workspaceResult = statusOf([&] { engine.allocate_workspace(block, useWeights); });
    if (run.workspaceResult != 0)
        return;
    const std::int64_t d[3] = {pr.block[0], pr.block[1], pr.block[2]};
    for (int v = 0; v < numViews; ++v) {
        engine.img.setImage(v, pr.views[v].data(), d);
        if (useWeights)
            engine.weights.setImage(v, pr.weights[v].data(), d);
    }
    run.blockResult = statusOf([&] { engine.allocate_workspace(background, useWeights); });
}

engineRun runEngine(const problem& pr, bool useWeights, float background, int numIter, float lambdaTV,
                    deconvolutionUpdate update = deconvolutionUpdate::standard,
                    backProjectorKind backProjector = backProjectorKind::matched)
{
    engineRun run;
    multiviewDeconvolution<float> engine;
    engine.backProjection.kind = backProjector;
    loadEngine(engine, run, pr, useWeights, background);
    if (run.blockResult != 0)
        return run;
    engine.deconvolution_LR_TV(numIter, lambdaTV, update);
    engine.estimate.copyDeviceToHost(0);
    run.J.assign(engine.estimate.host(0), engine.estimate.host(0) + voxels(pr.block));
    return run;
}

void expectRelativelyClose(const std::vector<float>& got, const std::vector<double>& want, double tol)
{
    ASSERT_EQ(got.size(), want.size());
    double scale = 0.0;
    for (double v : want)
        scale = std::max(scale, std::abs(v));
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], want[i], tol * scale) << "at voxel " << i;
}

problem twoViewProblem()
{
    problem pr;
    pr.block = {16, 12, 10};
    const std::size_t n = voxels(pr.block);
    pr.views = {randomValues(n, 1, 0.0f, 50.0f), randomValues(n, 2, 0.0f, 50.0f)};
    pr.weights = {randomValues(n, 3, 0.0f, 1.0f), randomValues(n, 4, 0.0f, 1.0f)};
    pr.weights[0][5] = pr.weights[1][5] = 0.0f;  // no view counts at this voxel
    pr.psfDims = {{5, 3, 3}, {3, 5, 1}};
    pr.psfs = {randomValues(45, 5, 0.1f, 1.0f), randomValues(15, 6, 0.1f, 1.0f)};
    return pr;
}

struct formulaCase {
    bool useWeights;
    float lambdaTV;
    deconvolutionUpdate update = deconvolutionUpdate::standard;
    backProjectorKind backProjector = backProjectorKind::matched;
};

class FormulaTest : public ::testing::TestWithParam<formulaCase> {};

// Asymmetric PSFs of different shapes catch a wrong centre, a flipped correlation and a swapped
// axis order; the background clamps part of the views to 0.
TEST_P(FormulaTest, TwoIterationsMatchDirectCircularModel)
{
    const formulaCase fc = GetParam();
    const problem pr = twoViewProblem();
    const engineRun run = runEngine(pr, fc.useWeights, 5.0f, 2, fc.lambdaTV, fc.update, fc.backProjector);
    ASSERT_EQ(run.workspaceResult, 0);
    ASSERT_EQ(run.blockResult, 0);
    expectRelativelyClose(
        run.J, referenceDeconvolution(pr, fc.useWeights, 5.0f, 2, fc.lambdaTV, fc.update, fc.backProjector), 1e-4);
}

INSTANTIATE_TEST_SUITE_P(WeightsAndTV, FormulaTest,
                         ::testing::Values(formulaCase{false, 0.0f}, formulaCase{true, 0.0f},
                                           formulaCase{false, 0.002f}, formulaCase{true, 0.002f},
                                           formulaCase{false, 0.0f, deconvolutionUpdate::sequential},
                                           formulaCase{true, 0.002f, deconvolutionUpdate::sequential},
                                           formulaCase{true, 0.0f, deconvolutionUpdate::standard,
                                                       backProjectorKind::wienerButterworth},
                                           formulaCase{true, 0.002f, deconvolutionUpdate::sequential,
                                                       backProjectorKind::wienerButterworth}),
                         [](const auto& info) {
                             return std::string(info.param.useWeights ? "weights" : "noWeights") +
                                    (info.param.lambdaTV > 0 ? "_TV" : "_noTV") +
                                    (info.param.update == deconvolutionUpdate::sequential ? "_sequential" : "") +
                                    (info.param.backProjector == backProjectorKind::matched ? "" : "_unmatched");
                         });


problem singleVoxelPSFProblem(const dims3& block, std::vector<std::vector<float>> views,
                              std::vector<std::vector<float>> weights = {})
{
    problem pr;
    pr.block = block;
    pr.views = std::move(views);
    pr.weights = std::move(weights);
    for (std::size_t v = 0; v < pr.views.size(); ++v) {
        pr.psfDims.push_back({1, 1, 1});
        pr.psfs.push_back({5.0f});  // normalised to 1
    }
    return pr;
}

// With a single-voxel PSF every convolution is the identity: J starts as the view and every ratio
// is 1 (or 0/0 -> 0 where the view is 0), so J stays the view. An odd x extent leaves part of the
// spectrum buffer unused.
TEST(Deconvolution, SingleVoxelPSFKeepsTheView)
{
    const dims3 block = {101, 16, 8};
    std::vector<float> view = randomValues(voxels(block), 21, 1.0f, 100.0f);
    for (std::size_t i = 0; i < view.size(); i += 7)
        view[i] = 0.0f;
    const engineRun run = runEngine(singleVoxelPSFProblem(block, {view}), false, 0.0f, 3, 0.0f);
    ASSERT_EQ(run.blockResult, 0);
    for (std::size_t i = 0; i < view.size(); ++i)
        ASSERT_NEAR(run.J[i], view[i], 1e-4f * view[i] + 1e-6f) << "voxel " << i;
}

// numIter 0 gives the (weighted) mean of the background-subtracted views.
TEST(Deconvolution, InitialEstimateIsWeightedMeanAfterBackground)
{
    const dims3 block = {4, 2, 2};
    //                          voxel:    0      1      2      3      4  ...
    std::vector<float> v0 = {180.0f, 80.0f, 150.0f, 500.0f, 120.0f, 130.0f, 0.0f, 1.0f,
                             100.0f, 101.0f, 99.0f, 300.0f, 200.0f, 250.0f, 260.0f, 270.0f};
    std::vector<float> v1 = {140.0f, 90.0f, 150.0f, 0.0f, 110.0f, 170.0f, 0.0f, 2.0f,
                             100.0f, 103.0f, 98.0f, 100.0f, 400.0f, 150.0f, 160.0f, 170.0f};
    std::vector<float> w0(16, 1.0f), w1(16, 1.0f);
    w0[0] = 3.0f;              // weights 3 and 1 -> 0.75 and 0.25
    w0[3] = w1[3] = 0.0f;      // no view counts here -> 0
    w0[4] = 0.0f;              // only view 1 counts
    const problem pr = singleVoxelPSFProblem(block, {v0, v1}, {w0, w1});

    const engineRun weighted = runEngine(pr, true, 100.0f, 0, 0.0f);
    ASSERT_EQ(weighted.blockResult, 0);
    EXPECT_FLOAT_EQ(weighted.J[0], 0.75f * 80.0f + 0.25f * 40.0f);
    EXPECT_FLOAT_EQ(weighted.J[1], 0.0f);   // 80 and 90 are below the background
    EXPECT_FLOAT_EQ(weighted.J[2], 50.0f);  // 150 - 100 in both views
    EXPECT_FLOAT_EQ(weighted.J[3], 0.0f);
    EXPECT_FLOAT_EQ(weighted.J[4], 10.0f);
    expectRelativelyClose(weighted.J, referenceDeconvolution(pr, true, 100.0f, 0, 0.0f), 1e-6);

    const engineRun plain = runEngine(pr, false, 100.0f, 0, 0.0f);
    EXPECT_FLOAT_EQ(plain.J[0], 60.0f);
    expectRelativelyClose(plain.J, referenceDeconvolution(pr, false, 100.0f, 0, 0.0f), 1e-6);

    const engineRun noBackground = runEngine(pr, false, 0.0f, 0, 0.0f);
    EXPECT_FLOAT_EQ(noBackground.J[1], 85.0f);
}

// Ratios 0/0 and positive/0 must become 0, not NaN or infinity, or they would poison J through
// the weighted sum (0 * inf) and the next iterations.
TEST(Deconvolution, ZeroBlurredEstimateGivesZeroRatio)
{
    const dims3 block = {6, 4, 2};
    const std::size_t n = voxels(block);
    std::vector<float> v0(n, 10.0f), v1(n, 20.0f), w0(n, 0.5f), w1(n, 0.5f);
    v0[3] = 5.0f, v1[3] = 0.0f, w0[3] = 0.0f, w1[3] = 1.0f;  // J = 0, view 0 positive over 0
    v0[7] = 0.0f, v1[7] = 0.0f;                              // 0 over 0
    const engineRun run = runEngine(singleVoxelPSFProblem(block, {v0, v1}, {w0, w1}), true, 0.0f, 4, 0.0f);
    ASSERT_EQ(run.blockResult, 0);
    for (float v : run.J)
        ASSERT_TRUE(std::isfinite(v));
    EXPECT_EQ(run.J[3], 0.0f);
    EXPECT_EQ(run.J[7], 0.0f);
}

std::vector<float> gaussianPSF(int k, float sigma)
{
    std::vector<float> p;
    const int c = (k - 1) / 2;
    for (int z = 0; z < k; ++z)
        for (int y = 0; y < k; ++y)
            for (int x = 0; x < k; ++x)
                p.push_back(std::exp(-0.5f * ((x - c) * (x - c) + (y - c) * (y - c) + (z - c) * (z - c)) /
                                     (sigma * sigma)));
    return p;
}

// A large lambda drives part of the total-variation divisors to their floor: everything stays
// finite, and where J is 0 over whole filter segments it stays exactly 0.
TEST(Deconvolution, TotalVariationFloorKeepsEstimateFinite)
{
    const dims3 block = {32, 24, 24};
    std::vector<float> view(voxels(block), 0.0f);
    for (int z = 2; z < 6; ++z)
        for (int y = 2; y < 6; ++y)
            for (int x = 2; x < 6; ++x)
                view[at(block, x, y, z)] = 100.0f + 10.0f * x;
    problem pr;
    pr.block = block;
    pr.views = {view};
    pr.psfDims = {{3, 3, 3}};
    pr.psfs = {gaussianPSF(3, 1.0f)};
    const engineRun run = runEngine(pr, false, 0.0f, 3, 0.5f);
    ASSERT_EQ(run.blockResult, 0);
    for (float v : run.J)
        ASSERT_TRUE(std::isfinite(v));
    // Three iterations spread the blob by at most 3 * 2 voxels along each axis.
    for (int z = 14; z < block[2]; ++z)
        for (int y = 14; y < block[1]; ++y)
            for (int x = 14; x < block[0]; ++x)
                ASSERT_EQ(run.J[at(block, x, y, z)], 0.0f);
}

// Sparse whole counts in a sea of exact zeros (a dim specimen after background subtraction) make
// J's smoothed gradient exactly 0 at many voxels: where J is 0 over the filters' reach, and between
// equal values that cancel. Its normalised form must count as 0 there: taken as NaN, it reached
// the positive voxels beside, whose divisors fell to the floor and multiplied J by 1000 in every
// iteration. Twenty iterations against the model, and J's flux that of the views.
struct emptySurroundCase {
    const char* name;
    deconvolutionUpdate update;
};

class EmptySurroundWithTV : public ::testing::TestWithParam<emptySurroundCase> {};

TEST_P(EmptySurroundWithTV, StaysBoundedAndMatchesTheModel)
{
    // Three dim beads seen through an x-long and a z-long PSF, in whole counts (rounded at random
    // thresholds): single photons scattered among exact zeros.
    problem pr;
    pr.block = {28, 24, 20};
    const std::size_t n = voxels(pr.block);
    std::vector<double> truth(n, 0.0);
    truth[at(pr.block, 9, 8, 7)] = 40.0;
    truth[at(pr.block, 16, 12, 10)] = 25.0;
    truth[at(pr.block, 12, 14, 12)] = 15.0;
    const std::vector<float> thresholds = randomValues(2 * n, 41, 0.0f, 1.0f);
    for (int v = 0; v < 2; ++v) {
        const dims3 k = v == 0 ? dims3{9, 5, 5} : dims3{5, 5, 9};
        std::vector<float> psf;
        for (int z = 0; z < k[2]; ++z)
            for (int y = 0; y < k[1]; ++y)
                for (int x = 0; x < k[0]; ++x) {
                    const float dx = float(x - k[0] / 2) / (k[0] / 4.0f), dy = float(y - k[1] / 2),
                                dz = float(z - k[2] / 2) / (k[2] / 4.0f);
                    psf.push_back(std::exp(-0.5f * (dx * dx + dy * dy + dz * dz)));
                }
        const std::vector<double> blurred = circular(truth, pr.block, normalised(psf, k), +1);
        std::vector<float> view(n);
        for (std::size_t i = 0; i < n; ++i)
            view[i] = std::floor(float(blurred[i]) + thresholds[v * n + i]);
        pr.views.push_back(view);
        pr.psfDims.push_back(k);
        pr.psfs.push_back(psf);
    }
    const float lambdaTV = 0.0001f;
    const int numIter = 20;
    const engineRun run = runEngine(pr, false, 0.0f, numIter, lambdaTV, GetParam().update);
    ASSERT_EQ(run.blockResult, 0);
    // Lucy-Richardson keeps the flux where the views see the whole specimen: J's sum stays near the
    // views' mean sum.
    double flux = 0.0, viewFlux = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_TRUE(std::isfinite(run.J[i]) && run.J[i] >= 0.0f) << "at voxel " << i << ": " << run.J[i];
        flux += run.J[i];
        viewFlux += 0.5 * (pr.views[0][i] + pr.views[1][i]);
    }
    EXPECT_NEAR(flux, viewFlux, 0.1 * viewFlux);
    expectRelativelyClose(run.J, referenceDeconvolution(pr, false, 0.0f, numIter, lambdaTV, GetParam().update), 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Updates, EmptySurroundWithTV,
                         ::testing::Values(emptySurroundCase{"standard", deconvolutionUpdate::standard},
                                           emptySurroundCase{"sequential", deconvolutionUpdate::sequential}),
                         [](const auto& info) { return std::string(info.param.name); });

// Total variation must smooth: an isolated bright peak and the noise of a flat region come out
// lower with lambdaTV > 0 than without, after the same iterations.
TEST(Deconvolution, TotalVariationDampsPeakAndNoise)
{
    const dims3 block = {32, 32, 24};
    const int k = 9;
    const std::vector<float> psfValues = gaussianPSF(k, 1.5f);
    std::vector<double> truth(voxels(block), 20.0);
    truth[at(block, 8, 8, 8)] = 3000.0;
    const std::vector<double> blurred = circular(truth, block, normalised(psfValues, {k, k, k}), +1);
    std::mt19937 rng(99);
    std::normal_distribution<double> noise(0.0, 3.0);
    std::vector<float> view(blurred.size());
    for (std::size_t i = 0; i < view.size(); ++i)
        view[i] = static_cast<float>(std::max(blurred[i] + noise(rng), 0.0));
    problem pr;
    pr.block = block;
    pr.views = {view};
    pr.psfDims = {{k, k, k}};
    pr.psfs = {psfValues};

    auto flatRms = [&](const std::vector<float>& J) {
        double sum = 0.0, sum2 = 0.0;
        int count = 0;
        for (int z = 14; z < 22; ++z)
            for (int y = 16; y < 30; ++y)
                for (int x = 16; x < 30; ++x) {
                    const double v = J[at(block, x, y, z)];
                    sum += v, sum2 += v * v, ++count;
                }
        const double mean = sum / count;
        return std::sqrt(sum2 / count - mean * mean);
    };
    const engineRun plain = runEngine(pr, false, 0.0f, 10, 0.0f);
    const engineRun tv = runEngine(pr, false, 0.0f, 10, 0.006f);
    const std::size_t peak = at(block, 8, 8, 8);
    EXPECT_LT(tv.J[peak], plain.J[peak]);
    EXPECT_LT(flatRms(tv.J), flatRms(plain.J));
}

// Circular convolution and correlation with a PSF against the direct sums, and the adjoint
// identity <A x, y> = <x, A^T y> that makes the correction a back-projection.
TEST(Deconvolution, PSFConvolutionAndItsAdjoint)
{
    problem pr;
    pr.block = {10, 7, 6};
    pr.psfDims = {{5, 3, 3}};
    pr.psfs = {randomValues(45, 31, 0.0f, 1.0f)};
    multiviewDeconvolution<float> engine;
    engine.setNumberOfViews(1);
    const std::int64_t k[3] = {5, 3, 3};
    engine.psf.setImage(0, pr.psfs[0].data(), k);
    const std::uint32_t block[3] = {10, 7, 6};
    engine.allocate_workspace(block, false);

    const std::size_t n = voxels(pr.block), Nr = n + 2 * 7 * 6;
    const std::vector<float> x = randomValues(n, 32, -1.0f, 1.0f), y = randomValues(n, 33, -1.0f, 1.0f);
    const gpu::deviceArray<float> bufferArray(Nr, __FILE__, __LINE__);
    float* buffer = bufferArray.data();
    auto apply = [&](const std::vector<float>& in, bool correlate) {
        gpu::copyHostToDevice(buffer, in.data(), n * sizeof(float), __FILE__, __LINE__);
        engine.convolveWithPSF(0, buffer, correlate);
        std::vector<float> out(n);
        gpu::copyDeviceToHost(out.data(), buffer, n * sizeof(float), __FILE__, __LINE__);
        return out;
    };
    const std::vector<float> Ax = apply(x, false), ATy = apply(y, true);

    const psfModel m = normalised(pr.psfs[0], pr.psfDims[0]);
    expectRelativelyClose(Ax, circular(std::vector<double>(x.begin(), x.end()), pr.block, m, +1), 1e-5);
    expectRelativelyClose(ATy, circular(std::vector<double>(y.begin(), y.end()), pr.block, m, -1), 1e-5);
    double lhs = 0.0, rhs = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        lhs += static_cast<double>(Ax[i]) * y[i];
        rhs += static_cast<double>(x[i]) * ATy[i];
    }
    EXPECT_NEAR(lhs, rhs, 1e-5 * n);
}

// Inputs that cannot work are refused with an "ERROR: " line and a nonzero result.
struct refusalCase {
    const char* name;
    dims3 psfDims;
    std::vector<float> psfValues;  // one value: every PSF voxel
    int result;
    const char* message;
};

const refusalCase refusalCases[] = {
    {"zeroSum", {3, 3, 3}, {0.0f}, tarvane::exitCode(tarvane::status::refusedData), "ERROR: multiviewDeconvolution<imgType>::allocate_workspace(): PSF of view 1"},
    {"notFinite", {3, 3, 3}, {NAN}, tarvane::exitCode(tarvane::status::refusedData), "PSF of view 1"},
    {"infinite", {3, 3, 3}, {INFINITY}, tarvane::exitCode(tarvane::status::refusedData), "PSF of view 1"},
    // Sums to 1 exactly, but to 0 in the single-precision tree reduction that normalises it.
    {"cancellingSum", {3, 1, 1}, {1.0f, 1e8f, -1e8f}, tarvane::exitCode(tarvane::status::refusedData), "PSF of view 1 sums to 0"},
    {"largerThanBlock", {3, 9, 3}, {1.0f}, tarvane::exitCode(tarvane::status::refusedData), "is larger than the block (8 x 8 x 8)"},
};

class RefusalTest : public ::testing::TestWithParam<refusalCase> {};

TEST_P(RefusalTest, BadPSFOfOneView)
{
    const refusalCase rc = GetParam();
    problem pr;
    pr.block = {8, 8, 8};
    pr.views = {std::vector<float>(512, 1.0f), std::vector<float>(512, 1.0f)};
    pr.psfDims = {{3, 3, 3}, rc.psfDims};
    pr.psfs = {std::vector<float>(27, 1.0f), rc.psfValues.size() == 1 ? std::vector<float>(voxels(rc.psfDims), rc.psfValues[0]) : rc.psfValues};
    gpu::deviceCount();  // the one-time device announcement is not part of the refusal
    ::testing::internal::CaptureStdout();
    const engineRun run = runEngine(pr, false, 0.0f, 1, 0.0f);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(run.workspaceResult, rc.result);
    EXPECT_NE(out.find(rc.message), std::string::npos) << out;
    EXPECT_EQ(out.rfind("ERROR: ", 0), 0u) << out;
}

INSTANTIATE_TEST_SUITE_P(PSFs, RefusalTest, ::testing::ValuesIn(refusalCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Deconvolution, RefusesMissingInput)
{
    const std::string noViews =
        "ERROR: multiviewDeconvolution<imgType>::allocate_workspace(): no views loaded to start process\n";
    multiviewDeconvolution<float> empty;
    const std::uint32_t block[3] = {8, 8, 8};
    gpu::deviceCount();
    ::testing::internal::CaptureStdout();
    const int unusable = tarvane::exitCode(tarvane::status::unusableInput);
    EXPECT_EQ(statusOf([&] { empty.allocate_workspace(block, false); }), unusable);
    EXPECT_EQ(statusOf([&] { empty.allocate_workspace(0.0f, false); }), unusable);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), noViews + noViews);
    EXPECT_FALSE(empty.planR2C);

    // A block that was not padded to the workspace extents is refused before any copy.
    multiviewDeconvolution<float> engine;
    engine.setNumberOfViews(1);
    const std::int64_t k[3] = {1, 1, 1}, shortBlock[3] = {8, 8, 5};
    const float one = 1.0f;
    engine.psf.setImage(0, &one, k);
    engine.allocate_workspace(block, false);
    const std::vector<float> data(8 * 8 * 5, 1.0f);
    engine.img.setImage(0, data.data(), shortBlock);
    ::testing::internal::CaptureStdout();
    const int failure = tarvane::exitCode(tarvane::status::failure);
    EXPECT_EQ(statusOf([&] { engine.allocate_workspace(0.0f, false); }), failure);
    EXPECT_EQ(statusOf([&] { engine.allocate_workspace(block, false); }), failure);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "ERROR: multiviewDeconvolution<imgType>::allocate_workspace(): view 0 or its weights do not hold a "
              "whole block of 8 x 8 x 8 voxels\n"
              "ERROR: multiviewDeconvolution<imgType>::allocate_workspace(): workspace already allocated\n");

    // padView pads by exact kind name only; the padded block is then accepted.
    const std::uint32_t full[3] = {8, 8, 8};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(statusOf([&] { engine.padView(full, 0, "IMG"); }), tarvane::exitCode(tarvane::status::failure));
    EXPECT_EQ(statusOf([&] { engine.padView(full, 0, "weights"); }), tarvane::exitCode(tarvane::status::failure));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "ERROR: multiviewDeconvolution<imgType>::readImage :option IMG not recognized\n"
              "ERROR: multiviewDeconvolution<imgType>::readImage :option weights not recognized\n");
    EXPECT_EQ(engine.img.numElements(0), 8u * 8 * 5);
    engine.padView(full, 0, "img");
    engine.allocate_workspace(0.0f, false);
}

}  // namespace

// A failure in the middle of the iterations (here from the progress callback, as an interrupted
// run would have it) leaves no work array of the iterations allocated, whichever update runs.
struct interruptedCase {
    const char* name;
    deconvolutionUpdate update;
    float lambdaTV;
    bool useWeights;
};

class InterruptedIterations : public ::testing::TestWithParam<interruptedCase> {};

TEST_P(InterruptedIterations, ReleaseTheirWorkArrays)
{
    const interruptedCase c = GetParam();
    const problem pr = twoViewProblem();
    multiviewDeconvolution<float> engine;
    engineRun run;
    loadEngine(engine, run, pr, c.useWeights, 0.0f);
    ASSERT_EQ(run.blockResult, 0);

    const std::int64_t held = gpu::liveDeviceAllocations();
    struct interrupted {};
    EXPECT_THROW(engine.deconvolution_LR_TV(3, c.lambdaTV, c.update,
                                            [](int done) {
                                                if (done == 2)
                                                    throw interrupted{};
                                                return true;
                                            }),
                 interrupted);
    // The standard update keeps the weights as one share array per view instead; on a GPU their
    // float arrays, device arrays too, are released for them.
    const bool shares = c.useWeights && c.update == deconvolutionUpdate::standard;
    const std::int64_t kept = shares && gpu::currentBackend() == gpu::backendKind::host ? 2 : 0;
    EXPECT_EQ(gpu::liveDeviceAllocations(), held + kept);
}

INSTANTIATE_TEST_SUITE_P(
    Updates, InterruptedIterations,
    ::testing::Values(interruptedCase{"standard", deconvolutionUpdate::standard, 0.0f, true},
                      interruptedCase{"standardTV", deconvolutionUpdate::standard, 0.002f, false},
                      interruptedCase{"sequential", deconvolutionUpdate::sequential, 0.0f, true},
                      interruptedCase{"sequentialTV", deconvolutionUpdate::sequential, 0.002f, true}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {

// The unmatched back projector keeps the flux: projecting a volume back leaves its sum as it was
// (gain 1 at frequency 0), for PSFs of different shapes and an odd block extent.
TEST(Deconvolution, UnmatchedBackProjectionKeepsTheSum)
{
    if (gpu::currentBackend() != gpu::backendKind::host)
        GTEST_SKIP() << "the buffers here are host arrays";
    const problem pr = twoViewProblem();
    for (const dims3 block : {dims3{16, 12, 10}, dims3{15, 12, 10}}) {
        multiviewDeconvolution<float> engine;
        engine.backProjection.kind = backProjectorKind::wienerButterworth;
        engine.setNumberOfViews(2);
        for (int v = 0; v < 2; ++v) {
            const std::int64_t k[3] = {pr.psfDims[v][0], pr.psfDims[v][1], pr.psfDims[v][2]};
            engine.psf.setImage(v, pr.psfs[v].data(), k);
        }
        const std::uint32_t dims[3] = {std::uint32_t(block[0]), std::uint32_t(block[1]), std::uint32_t(block[2])};
        engine.allocate_workspace(dims, false);
        const std::size_t n = voxels(block);
        for (int v = 0; v < 2; ++v) {
            std::vector<float> buffer = randomValues(n + 2 * block[1] * block[2], 30 + v, 0.0f, 10.0f);
            double before = 0.0, after = 0.0;
            for (std::size_t i = 0; i < n; ++i)
                before += buffer[i];
            engine.convolveWithPSF(v, buffer.data(), true);
            for (std::size_t i = 0; i < n; ++i)
                after += buffer[i];
            EXPECT_NEAR(after, before, 1e-5 * before) << "view " << v << ", x extent " << block[0];
        }
    }
}

}  // namespace
