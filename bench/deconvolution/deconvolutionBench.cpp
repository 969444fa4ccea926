// One Lucy-Richardson iteration against the FFTs it contains, measured alternately in one loop so
// that all see the same machine load, each figure the fastest of five repetitions (the one other
// work on the machine disturbed least): 4 views, a 256 x 256 x 128 block, weights on, total
// variation off and on (lambdaTV 0.0001). A standard iteration performs 1 + 3 * 4 transforms of
// the block, a sweep of the sequential update 4 * 4; the rest is element-wise work and, with total
// variation, the gradient filters.
//
// SingleViewIteration: the same for one view without weights or total variation (4 transforms
// per iteration) on block extents given as x/y/z, and the iteration's element-wise passes timed
// alone; bench/peers/single_view.py splits its run by them.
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
#include "engine/multiviewDeconvolutionKernels.h"
#include "randomValues.h"

namespace {

constexpr int numViews = 4;

double secondsSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Loads a fresh block into the engine (its views, and the weights unless there are none) and forms
// the initial estimate.
void loadBlock(multiviewDeconvolution<float>& engine, const std::vector<float>& view, const std::vector<float>& weight,
               const std::int64_t block[3])
{
    const int views = static_cast<int>(engine.img.size());
    for (int v = 0; v < views; ++v) {
        engine.img.setImage(v, view.data(), block);
        if (!weight.empty())
            engine.weights.setImage(v, weight.data(), block);
    }
    engine.allocate_workspace(100.0f, !weight.empty());
}

// A smooth positive PSF of k^3 voxels.
std::vector<float> gaussianPsf(int k)
{
    std::vector<float> psf(k * k * k);
    const int c = k / 2;
    for (int z = 0; z < k; ++z)
        for (int y = 0; y < k; ++y)
            for (int x = 0; x < k; ++x)
                psf[x + k * (y + k * z)] =
                    std::exp(-0.5f * ((x - c) * (x - c) + (y - c) * (y - c) + (z - c) * (z - c) / 4.0f) / 4.0f);
    return psf;
}

// The block extents x/y/z a benchmark is given, a PSF, and a view of realistic magnitudes (no
// denormals).
struct benchBlock {
    std::uint32_t dims[3];
    std::int64_t block[3];
    std::uint64_t nVox;
    static constexpr int k = 15;
    std::vector<float> psf = gaussianPsf(k);
    std::vector<float> view;

    explicit benchBlock(const benchmark::State& state)
        : dims{static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)),
               static_cast<std::uint32_t>(state.range(2))},
          block{state.range(0), state.range(1), state.range(2)},
          nVox(std::uint64_t(dims[0]) * dims[1] * dims[2]),
          view(randomValues(nVox, 5, 100.0f, 1000.0f))
    {
    }
};

void BM_IterationVsFFTs(benchmark::State& state)
{
    const benchBlock b(state);
    const auto& [dims, block, nVox, psf, view] = b;
    const int k = benchBlock::k;
    const std::vector<float> weight = randomValues(nVox, 6, 0.1f, 1.0f);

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

void BM_SingleViewIteration(benchmark::State& state)
{
    const benchBlock b(state);
    const auto& [dims, block, nVox, psf, view] = b;
    const int k = benchBlock::k;

    multiviewDeconvolution<float> engine;
    engine.setNumberOfViews(1);
    const std::int64_t psfDims[3] = {k, k, k};
    engine.psf.setImage(0, psf.data(), psfDims);
    engine.allocate_workspace(dims, false);
    const std::uint64_t Nr = engine.planR2C->bufferFloats();
    const gpu::deviceArray<float> bufferArray(Nr, __FILE__, __LINE__), auxArray(Nr, __FILE__, __LINE__),
        estimateArray(nVox, __FILE__, __LINE__), sumArray(nVox, __FILE__, __LINE__);
    float* buffer = bufferArray.data();
    float* aux = auxArray.data();
    // The element-wise passes of an iteration as the engine runs them: the blur's spectral product,
    // the ratio, the correlation's product, the update of J that also copies it for the next
    // transform.
    auto elementwisePasses = [&] {
        const std::int64_t Nc = static_cast<std::int64_t>(Nr / 2);
        const float scale = 1.0f / static_cast<float>(nVox);
        modulateAndNormalize_outOfPlace(aux, buffer, engine.psf.device(0), Nc, scale);
        correctionRatio(aux, view.data(), nVox);
        modulateAndNormalize_conj(aux, engine.psf.device(0), Nc, scale);
        updateEstimate(estimateMultiplication{estimateArray.data(), nullptr, 0.0f, buffer},
                       correctionSumTarget{sumArray.data(), nullptr, true}, aux, 1.0f, nVox);
    };

    auto timedCall = [&](int numIter) {
        loadBlock(engine, view, {}, block);
        const auto t0 = std::chrono::steady_clock::now();
        engine.deconvolution_LR_TV(numIter, 0.0f, deconvolutionUpdate::standard);
        return secondsSince(t0);
    };
    const double never = 1e30;
    double fftSeconds = never, elementwiseSeconds = never, call1 = never, call3 = never;
    for (auto _ : state) {
        gpu::copyHostToDevice(buffer, view.data(), nVox * sizeof(float), __FILE__, __LINE__);
        gpu::copyHostToDevice(estimateArray.data(), view.data(), nVox * sizeof(float), __FILE__, __LINE__);
        const auto t0 = std::chrono::steady_clock::now();
        for (int pair = 0; pair < 2; ++pair) {
            engine.planR2C->forward(buffer);
            engine.planC2R->inverse(buffer);
        }
        fftSeconds = std::min(fftSeconds, secondsSince(t0));
        const auto t1 = std::chrono::steady_clock::now();
        elementwisePasses();
        elementwiseSeconds = std::min(elementwiseSeconds, secondsSince(t1));
        call1 = std::min(call1, timedCall(1));
        call3 = std::min(call3, timedCall(3));
    }
    state.counters["ffts_ms"] = 1e3 * fftSeconds;
    state.counters["elementwise_ms"] = 1e3 * elementwiseSeconds;
    state.counters["iter_ms"] = 1e3 * (call3 - call1) / 2;
    state.counters["iter_over_ffts"] = (call3 - call1) / 2 / fftSeconds;
}

BENCHMARK(BM_SingleViewIteration)
    ->Args({256, 256, 256})
    ->Args({128, 128, 128})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK(BM_IterationVsFFTs)->Args({256, 256, 128})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
