// Cost of the y and z passes relative to the x pass on one volume, measured in the same run
// (the y and z passes walk strided memory; the x pass reads contiguous rows).
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "backend/deviceArray.h"
#include "backend/gpuRuntime.h"
#include "engine/convolutionTexture.h"

namespace {

// Runs the three passes in turn on the same source and destination within each iteration, summing
// wall time per axis, so the ratios to x compare passes under similar machine load.
void BM_PassRatios(benchmark::State& state)
{
    const int W = static_cast<int>(state.range(0)), H = static_cast<int>(state.range(1)),
              D = static_cast<int>(state.range(2)), R = 10;
    // The cast on W makes the whole product std::size_t: 256 x 256 x 128 gives 8388608 voxels.
    const std::size_t n = static_cast<std::size_t>(W) * H * D;
    const gpu::deviceArray<float> srcArray(n, __FILE__, __LINE__), dstArray(n, __FILE__, __LINE__);
    float* src = srcArray.data();
    float* dst = dstArray.data();
    std::vector<float> host(n);
    for (std::size_t i = 0; i < n; ++i)
        host[i] = static_cast<float>(i % 97);
    gpu::copyHostToDevice(src, host.data(), n * sizeof(float), __FILE__, __LINE__);
    // Writes dst before the loop, so the x pass, which runs first, is not charged for first
    // touching it.
    gpu::deviceMemsetZero(dst, n * sizeof(float), __FILE__, __LINE__);
    // R = 10 gives 21 equal taps of 1/21, which sum to about 1 and keep the output in the input's
    // range.
    const std::vector<float> taps(2 * R + 1, 1.0f / (2 * R + 1));
    const convolutionKernel1D kernel(taps.data(), R);

    using clock = std::chrono::steady_clock;
    double seconds[3] = {0, 0, 0};
    for (auto _ : state) {
        for (int axis = 0; axis < 3; ++axis) {
            const auto t0 = clock::now();
            if (axis == 0)
                convolutionRowsGPU(dst, src, W, H, D, kernel);
            else if (axis == 1)
                convolutionColumnsGPU(dst, src, W, H, D, kernel);
            else
                convolutionDepthGPU(dst, src, W, H, D, kernel);
            seconds[axis] += std::chrono::duration<double>(clock::now() - t0).count();
            benchmark::DoNotOptimize(dst);
        }
    }
    const double iters = static_cast<double>(state.iterations());
    state.counters["x_ms"] = 1e3 * seconds[0] / iters;
    state.counters["y_ms"] = 1e3 * seconds[1] / iters;
    state.counters["z_ms"] = 1e3 * seconds[2] / iters;
    // Both totals cover the same iterations, so the count cancels out.
    state.counters["y_over_x"] = seconds[1] / seconds[0];
    state.counters["z_over_x"] = seconds[2] / seconds[0];
}

// The second shape has twice the voxels, and its z neighbours lie 262144 floats apart instead of
// 65536.
BENCHMARK(BM_PassRatios)->Args({256, 256, 128})->Args({512, 512, 64})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
