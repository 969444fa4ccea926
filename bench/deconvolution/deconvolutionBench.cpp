// One Lucy-Richardson iteration against the FFTs it contains, measured alternately in one loop so
// that all see the same machine load, each figure the fastest of five repetitions (the one other
// work on the machine disturbed least): 4 views, a 256 x 256 x 128 block, weights on, total
// variation off and on (lambdaTV 0.0001). A standard iteration performs 1 + 3 * 4 transforms of
// the block, a sweep of the sequential update 4 * 4; the rest is element-wise work and, with total
// variation, the gradient filters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "backend/fftPlan.h"
#include "backend/deviceArray.h"
#include "backend/gpuRuntime.h"
#include "engine/multiviewDeconvolution.h"

namespace {

constexpr int numViews = 4;

double secondsSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Loads a fresh block into the engine (views, weights) and forms the initial estimate.
void loadBlock(multiviewDeconvolution<float>& engine, const std::vector<float>& view, const std::vector<float>& weight,
               const std::int64_t block[3])
{
    for (int v = 0; v < numViews; ++v) {
        engine.img.setImage(v, view.data(), block);
        engine.weights.setImage(v, weight.data(), block);
    }
    engine.allocate_workspace(100.0f, true);
}

void BM_IterationVsFFTs(benchmark::State& state)
{
    const std::uint32_t dims[3] = {static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)),
                                   static_cast<std::uint32_t>(state.range(2))};
    const std::int64_t block[3] = {dims[0], dims[1], dims[2]};
    const std::uint64_t nVox = std::uint64_t(dims[0]) * dims[1] * dims[2];

    // Smooth positive PSF and views: realistic magnitudes, no denormals.
    const int k = 15;
    std::vector<float> psf(k * k * k);
    for (int z = 0; z < k; ++z)
        for (int y = 0; y < k; ++y)
            for (int x = 0; x < k; ++x)
                psf[x + k * (y + k * z)] = std::exp(-0.5f * ((x - 7) * (x - 7) + (y - 7) * (y - 7) + (z - 7) * (z - 7) / 4.0f) / 4.0f);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(100.0f, 1000.0f);
    std::vector<float> view(nVox), weight(nVox);
    for (std::uint64_t i = 0; i < nVox; ++i) {
        view[i] = dist(rng);
        weight[i] = dist(rng) / 1000.0f;
    }

    multiviewDeconvolution<float> engine;
    engine.setNumberOfViews(numViews);
    const std::int64_t psfDims[3] = {k, k, k};
    for (int v = 0; v < numViews; ++v)
        engine.psf.setImage(v, psf.data(), psfDims);
    engine.allocate_workspace(dims, true);

    // The FFT reference works on spectrum buffers of its own through the engine's plans.
    const std::uint64_t Nr = engine.planR2C->bufferFloats();
    const gpu::deviceArray<float> estimateArray(Nr, __FILE__, __LINE__), auxArray(Nr, __FILE__, __LINE__);
    float* estimateBuffer = estimateArray.data();
    float* auxBuffer = auxArray.data();

    // An iteration is timed two ways: a call of one iteration (with the call's buffer
    // allocation), and the marginal cost of one more iteration ((3 iterations - 1 iteration) / 2,
    // from the fastest calls of each).
    auto timedCall = [&](int numIter, float lambdaTV, deconvolutionUpdate update) {
        loadBlock(engine, view, weight, block);
        const auto t0 = std::chrono::steady_clock::now();
        engine.deconvolution_LR_TV(numIter, lambdaTV, update);
        return secondsSince(t0);
    };
    // [standard, standard with TV, sequential, sequential with TV]
    const double never = 1e30;
    double fftSeconds = never, call[4] = {never, never, never, never}, calls3[4] = {never, never, never, never};
    const float lambdas[2] = {0.0f, 0.0001f};
    for (auto _ : state) {
        gpu::copyHostToDevice(estimateBuffer, view.data(), nVox * sizeof(float), __FILE__, __LINE__);
        gpu::copyHostToDevice(auxBuffer, view.data(), nVox * sizeof(float), __FILE__, __LINE__);
        const auto t0 = std::chrono::steady_clock::now();
        engine.planR2C->forward(estimateBuffer);
        for (int v = 0; v < numViews; ++v) {
            engine.planC2R->inverse(auxBuffer);
            engine.planR2C->forward(auxBuffer);
            engine.planC2R->inverse(auxBuffer);
        }
        fftSeconds = std::min(fftSeconds, secondsSince(t0));
        for (int u = 0; u < 4; ++u) {
            const deconvolutionUpdate update = u < 2 ? deconvolutionUpdate::standard : deconvolutionUpdate::sequential;
            call[u] = std::min(call[u], timedCall(1, lambdas[u % 2], update));
            calls3[u] = std::min(calls3[u], timedCall(3, lambdas[u % 2], update));
        }
    }
    double marginal[4];
    for (int u = 0; u < 4; ++u)
        marginal[u] = (calls3[u] - call[u]) / 2;

    state.counters["ffts_ms"] = 1e3 * fftSeconds;
    state.counters["iter_ms"] = 1e3 * marginal[0];
    state.counters["iterTV_ms"] = 1e3 * marginal[1];
    state.counters["call1_ms"] = 1e3 * call[0];
    state.counters["iter_over_ffts"] = marginal[0] / fftSeconds;
    state.counters["iterTV_over_ffts"] = marginal[1] / fftSeconds;
    state.counters["call1_over_ffts"] = call[0] / fftSeconds;
    state.counters["tv_overhead"] = marginal[1] / marginal[0] - 1.0;
    // The sequential sweep against its 16 transforms (timed as 13 above) and against a standard
    // iteration.
    const double sweepFftSeconds = fftSeconds * 16.0 / 13.0;
    state.counters["sweep_ms"] = 1e3 * marginal[2];
    state.counters["sweepTV_ms"] = 1e3 * marginal[3];
    state.counters["sweep_over_ffts"] = marginal[2] / sweepFftSeconds;
    state.counters["sweepTV_over_ffts"] = marginal[3] / sweepFftSeconds;
    state.counters["sweep_over_iter"] = marginal[2] / marginal[0];
}

BENCHMARK(BM_IterationVsFFTs)->Args({256, 256, 128})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
