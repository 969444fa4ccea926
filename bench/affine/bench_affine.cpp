// Warp of a 512 x 512 x 256 float view (rotation about y with a z scale of 2, the shape of a
// side view brought into the reference frame) with one thread and with all logical processors.
// Compare the voxel rates of the /threads:1 and /threads:0 rows of one run: the speedup is their
// ratio (goal: at least 0.7 x the number of logical processors). The CPU column is the whole
// process's CPU time: on a shared machine, cpu(threads:1) / cpu(threads:0) shows how much work
// the threaded run wastes, independent of how many cores other processes leave free.
#include "warp/affineTransform.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr std::int64_t kDims[3] = {512, 512, 256};

const std::vector<float>& source()
{
    static const std::vector<float> v = [] {
        std::vector<float> s(static_cast<std::size_t>(kDims[0] * kDims[1] * kDims[2]));
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> u(100.0f, 2000.0f);
        for (auto& x : s) x = u(rng);
        return s;
    }();
    return v;
}

void warpView(benchmark::State& state)
{
    const int mode = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    // Source 512 x 512 x 256 warped into 512 x 512 x 512: 30 degrees about y after a z scale of 2.
    const std::int64_t out[3] = {512, 512, 512};
    const double a = 30.0 * 3.14159265358979 / 180.0, c = std::cos(a), s = std::sin(a);
    const double cx = 256.5, cz = 256.5;
    // Stored order exchanges the first two axes: rows y, x, z.
    const float A[16] = {1, 0, 0, 0,
                         0, static_cast<float>(c), static_cast<float>(2 * s), static_cast<float>(cx - c * cx - s * cz),
                         0, static_cast<float>(-s), static_cast<float>(2 * c), static_cast<float>(cz + s * cx - c * cz),
                         0, 0, 0, 1};
    std::vector<float> dst(static_cast<std::size_t>(out[0] * out[1] * out[2]));
    const auto& src = source();
    for (auto _ : state) {
        affineWarp3D(src.data(), dst.data(), kDims, out, A, mode, threads);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetItemsProcessed(state.iterations() * out[0] * out[1] * out[2]);
    state.counters["logical_processors"] = std::thread::hardware_concurrency();
}

}  // namespace

BENCHMARK(warpView)
    ->ArgNames({"mode", "threads"})
    ->Args({interpModeCubicZero, 1})
    ->Args({interpModeCubicZero, 0})
    ->Args({interpModeTrilinearZero, 1})
    ->Args({interpModeTrilinearZero, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(2);

BENCHMARK_MAIN();
