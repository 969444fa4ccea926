// The CUDA implementation of the dispatch of dispatch.h. Included only by .cu files: each module
// instantiates the launches of its functors with TARVANE_CUDA_KERNEL (and the reduction with
// TARVANE_CUDA_REDUCTION) in its own .cu file.
#pragma once

#include "backend/deviceArray.h"
#include "backend/dispatch.h"

#include <cuda_runtime.h>

#include <cstdint>

namespace gpu {

// Throws the runtime error line for a CUDA runtime result other than success.
void checkCuda(cudaError_t result, const char* file, int line);
// After a launch: cudaPeekAtLastError checked, or for a report-only site the last error taken
// with cudaGetLastError and printed.
void checkLaunch(const launchSite& site);

namespace cudaDispatch {

struct shape {
    unsigned int blocks;
    unsigned int threads;
};

// min(N, 256) threads per block and min(ceil(N / threads), 65535) blocks; N > 0.
inline shape forElements(std::uint64_t N)
{
    const std::uint64_t threads = N < kernelMaxThreads ? N : kernelMaxThreads;
    const std::uint64_t blocks = (N + threads - 1) / threads;
    return {static_cast<unsigned int>(blocks < kernelMaxBlocks ? blocks : kernelMaxBlocks),
            static_cast<unsigned int>(threads)};
}

// Blocks of 16 x 16 threads along x and rows; at most 65535 blocks along either.
constexpr unsigned int stripBlockSide = 16;

inline unsigned int stripBlocks(std::uint64_t extent)
{
    const std::uint64_t blocks = (extent + stripBlockSide - 1) / stripBlockSide;
    return static_cast<unsigned int>(blocks < kernelMaxBlocks ? blocks : kernelMaxBlocks);
}

// Grid-stride loop with a 64-bit index: any n is covered by at most 65535 blocks.
template <class Kernel>
__global__ void forEachKernel(std::uint64_t n, Kernel kernel)
{
    for (std::uint64_t i = blockIdx.x * std::uint64_t(blockDim.x) + threadIdx.x; i < n;
         i += std::uint64_t(blockDim.x) * gridDim.x)
        kernel(i);
}

template <class Kernel>
__global__ void forEachStripKernel(std::uint64_t rows, std::uint64_t width, Kernel kernel)
{
    for (std::uint64_t row = blockIdx.y * std::uint64_t(blockDim.y) + threadIdx.y; row < rows;
         row += std::uint64_t(blockDim.y) * gridDim.y)
        for (std::uint64_t x = blockIdx.x * std::uint64_t(blockDim.x) + threadIdx.x; x < width;
             x += std::uint64_t(blockDim.x) * gridDim.x)
            kernel(row, x, std::uint64_t(1));
}

// One element per thread into shared memory, then the same tree as reduceBlockOf256.
template <class Combine>
__global__ void reductionOperation_kernel(const float* A, float* partial, std::uint64_t n, Combine combine,
                                          float init)
{
    __shared__ float lanes[kernelMaxThreads];
    const std::uint64_t i = blockIdx.x * std::uint64_t(blockDim.x) + threadIdx.x;
    lanes[threadIdx.x] = i < n ? A[i] : init;
    __syncthreads();
    for (unsigned int s = blockDim.x / 2; s > 0; s >>= 1) {
        if (threadIdx.x < s)
            lanes[threadIdx.x] = combine(lanes[threadIdx.x], lanes[threadIdx.x + s]);
        __syncthreads();
    }
    if (threadIdx.x == 0)
        partial[blockIdx.x] = lanes[0];
}

template <class Kernel>
void forEach(std::uint64_t n, const Kernel& kernel, launchSite site)
{
    const shape s = forElements(n);
    forEachKernel<<<s.blocks, s.threads>>>(n, kernel);
    checkLaunch(site);
}

template <class Kernel>
void forEachStrip(std::uint64_t rows, std::uint64_t width, const Kernel& kernel, launchSite site)
{
    const dim3 block(stripBlockSide, stripBlockSide, 1);
    const dim3 grid(stripBlocks(width), stripBlocks(rows), 1);
    forEachStripKernel<<<grid, block>>>(rows, width, kernel);
    checkLaunch(site);
}

template <class Combine>
void reduceBlocks(const float* A, std::uint64_t n, Combine combine, float init, float* partialHost,
                  std::uint64_t numBlocks, launchSite site)
{
    const deviceArray<float> partial(numBlocks, site.file, site.line);
    reductionOperation_kernel<<<static_cast<unsigned int>(numBlocks), static_cast<unsigned int>(kernelMaxThreads)>>>(
        A, partial.data(), n, combine, init);
    checkLaunch(site);
    copyDeviceToHost(partialHost, partial.data(), numBlocks * sizeof(float), site.file, site.line);
}

}  // namespace cudaDispatch
}  // namespace gpu

// The CUDA launch of one kernel functor type (written in the .cu file of the functor's module).
#define TARVANE_CUDA_KERNEL(...) \
    template void gpu::cudaDispatch::forEach<__VA_ARGS__>(std::uint64_t, const __VA_ARGS__&, gpu::launchSite);
#define TARVANE_CUDA_STRIP_KERNEL(...)                                                                \
    template void gpu::cudaDispatch::forEachStrip<__VA_ARGS__>(std::uint64_t, std::uint64_t, const __VA_ARGS__&, \
                                                               gpu::launchSite);
#define TARVANE_CUDA_REDUCTION(combine)                                                                     \
    template void gpu::cudaDispatch::reduceBlocks<combine>(const float*, std::uint64_t, combine, float, float*, \
                                                           std::uint64_t, gpu::launchSite);
