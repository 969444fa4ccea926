// The one dispatch of kernels over the two backends.
//
// A kernel is a functor in a header whose call operator is TARVANE_HOST_DEVICE, plus one call of
// a function below. The calling thread's current backend runs it: the host on the process's host
// threads (hostThreads.h; the implementations in this header), CUDA as a grid-stride launch (cudaLaunch.cuh)
// whose instantiation for the functor's type stands in the .cu file of the functor's module as
// one TARVANE_CUDA_KERNEL line. A functor whose launch is not instantiated there fails to link in
// CUDA builds, so none can be forgotten.
#pragma once

#include "backend/gpuRuntime.h"

#include <cstdint>
#include <type_traits>

namespace gpu {

#if defined(TARVANE_HAVE_CUDA)
constexpr bool cudaBuilt = true;
#else
constexpr bool cudaBuilt = false;
#endif

// Where a kernel is launched from: a failed CUDA launch throws "<text> in <file> at line
// <line>". With reportOnlyKernel set, the failure is only printed, as "Error: <text>" and
// "<reportOnlyKernel>() execution failed", and the caller goes on.
struct launchSite {
    const char* file;
    int line;
    const char* reportOnlyKernel = nullptr;
};

// Launch shape of the one-dimensional kernels: min(N, 256) threads per block, at most 65535
// blocks; the reduction runs blocks of exactly 256 threads.
constexpr std::uint64_t kernelMaxThreads = 256;
constexpr std::uint64_t kernelMaxBlocks = 65535;

// Width of the x runs one host task of forEachStrip works on: the source rows a strip walks along
// another axis stay in the first-level cache.
constexpr std::uint64_t hostStripWidth = 256;

// Tree reduction of the 256-element block b of a run of n elements, in the order the GPU kernel
// uses: lanes past n hold init; stride 128, 64, ..., 1, lane t combining t and t + s.
template <class Combine>
inline float reduceBlockOf256(const float* A, std::uint64_t n, std::uint64_t b, Combine combine, float init)
{
    float lanes[kernelMaxThreads];
    const std::uint64_t first = b * kernelMaxThreads;
    for (std::uint64_t t = 0; t < kernelMaxThreads; ++t)
        lanes[t] = first + t < n ? A[first + t] : init;
    for (std::uint64_t s = kernelMaxThreads / 2; s > 0; s >>= 1)
        for (std::uint64_t t = 0; t < s; ++t)
            lanes[t] = combine(lanes[t], lanes[t + s]);
    return lanes[0];
}

// CUDA launches (cudaLaunch.cuh), instantiated per functor type in the modules' .cu files.
namespace cudaDispatch {
template <class Kernel>
void forEach(std::uint64_t n, const Kernel& kernel, launchSite site);
template <class Kernel>
void forEachStrip(std::uint64_t rows, std::uint64_t width, const Kernel& kernel, launchSite site);
template <class Combine>
void reduceBlocks(const float* A, std::uint64_t n, Combine combine, float init, float* partialHost,
                  std::uint64_t numBlocks, launchSite site);
}  // namespace cudaDispatch

namespace hostDispatch {

// Indices one host task takes: a functor that does much work per index says how few it wants
// with a static member hostChunk; element-wise ones get runs long enough to vectorise and to pay
// for starting the pool.
template <class Kernel, class = void>
struct chunkOf {
    static constexpr std::uint64_t value = std::uint64_t(1) << 15;
};
template <class Kernel>
struct chunkOf<Kernel, std::void_t<decltype(Kernel::hostChunk)>> {
    static constexpr std::uint64_t value = Kernel::hostChunk;
};

// A run of one chunk stays on the calling thread, where starting the pool would cost more than
// the work; longer ones go out chunk by chunk, handed out dynamically so that a core another
// process holds does not stall the whole call. Each task works on its own copy of the functor, so
// the compiler knows that the stores through its pointers leave the functor alone.
template <class Kernel>
void forEach(std::uint64_t n, const Kernel& kernel)
{
    constexpr std::uint64_t chunk = chunkOf<Kernel>::value;
    if (n <= chunk) {
        const Kernel local = kernel;
        for (std::uint64_t i = 0; i < n; ++i)
            local(i);
        return;
    }
    const std::int64_t chunks = static_cast<std::int64_t>((n + chunk - 1) / chunk);
    runOnHostThreads(chunks, [&kernel, n](std::int64_t c) {
        const Kernel local = kernel;
        const std::uint64_t begin = static_cast<std::uint64_t>(c) * chunk;
        const std::uint64_t end = begin + chunk < n ? begin + chunk : n;
        for (std::uint64_t i = begin; i < end; ++i)
            local(i);
    });
}

// Outputs of forEachStrip one host thread takes at a time, at the least: kernels whose rows are
// short (a line along x) would otherwise pay the pool's hand-out for every line.
constexpr std::uint64_t stripChunkOutputs = std::uint64_t(1) << 13;

// kernel(row, x0, count) for the runs of up to hostStripWidth x positions of every row, in chunks
// of consecutive runs of at least stripChunkOutputs outputs (kernel.outputsPerPosition() outputs
// for each x of a run).
template <class Kernel>
void forEachStrip(std::uint64_t rows, std::uint64_t width, const Kernel& kernel)
{
    const std::uint64_t strips = (width + hostStripWidth - 1) / hostStripWidth;
    const std::int64_t tasks = static_cast<std::int64_t>(rows * strips);
    const std::uint64_t taskOutputs = (width < hostStripWidth ? width : hostStripWidth) * kernel.outputsPerPosition();
    const std::int64_t chunk = static_cast<std::int64_t>(
        taskOutputs >= stripChunkOutputs ? 1 : (stripChunkOutputs + taskOutputs - 1) / taskOutputs);
    runOnHostThreads((tasks + chunk - 1) / chunk, [&kernel, tasks, chunk, strips, width](std::int64_t c) {
        const std::int64_t end = (c + 1) * chunk < tasks ? (c + 1) * chunk : tasks;
        for (std::int64_t t = c * chunk; t < end; ++t) {
            const std::uint64_t task = static_cast<std::uint64_t>(t);
            const std::uint64_t x0 = task % strips * hostStripWidth;
            kernel(task / strips, x0, width - x0 < hostStripWidth ? width - x0 : hostStripWidth);
        }
    });
}

}  // namespace hostDispatch

// kernel(i) for every i < n.
template <class Kernel>
void forEach(std::uint64_t n, const Kernel& kernel, launchSite site)
{
    if (n == 0)
        return;
    if constexpr (cudaBuilt)
        if (currentBackend() == backendKind::cuda)
            return cudaDispatch::forEach(n, kernel, site);
    hostDispatch::forEach(n, kernel);
}

// kernel(row, x0, count) computes the outputs x0 ... x0 + count - 1 of a row, for every row <
// rows and x < width: the host hands out strips of hostStripWidth, a GPU thread takes one x of
// one row (blocks of 16 x 16, grid-stride along both). kernel.outputsPerPosition() says how many
// outputs one x of a row stands for (1 for a kernel along its row, the extent it walks for one
// that walks another axis); the host sizes its hand-outs by it.
template <class Kernel>
void forEachStrip(std::uint64_t rows, std::uint64_t width, const Kernel& kernel, launchSite site)
{
    if (rows == 0 || width == 0)
        return;
    if constexpr (cudaBuilt)
        if (currentBackend() == backendKind::cuda)
            return cudaDispatch::forEachStrip(rows, width, kernel, site);
    hostDispatch::forEachStrip(rows, width, kernel);
}

// partialHost[b] = the tree reduction (reduceBlockOf256) of block b of A[0 ... n), for the
// numBlocks blocks of 256 elements from A on; synchronous.
template <class Combine>
void reduceBlocks(const float* A, std::uint64_t n, Combine combine, float init, float* partialHost,
                  std::uint64_t numBlocks, launchSite site)
{
    if constexpr (cudaBuilt)
        if (currentBackend() == backendKind::cuda)
            return cudaDispatch::reduceBlocks(A, n, combine, init, partialHost, numBlocks, site);
    parallelFor(numBlocks, [=](std::uint64_t b) { partialHost[b] = reduceBlockOf256(A, n, b, combine, init); });
}

}  // namespace gpu
