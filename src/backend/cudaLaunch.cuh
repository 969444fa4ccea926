// Launch plumbing shared by the CUDA kernels: the one-dimensional launch shape and the
// grid-stride loop. Included only by .cu files.
#pragma once

#include "backend/gpuRuntime.h"

#include <cstdint>
#include <cuda_runtime.h>

namespace cudaLaunch {

struct shape {
    unsigned int blocks;
    unsigned int threads;
};

// min(N, 256) threads per block and min(ceil(N / threads), 65535) blocks; N > 0.
inline shape forElements(std::uint64_t N)
{
    const std::uint64_t threads = N < 256 ? N : 256;
    const std::uint64_t blocks = (N + threads - 1) / threads;
    return {static_cast<unsigned int>(blocks < 65535 ? blocks : 65535), static_cast<unsigned int>(threads)};
}

// A failed launch is fatal, like any other runtime error.
inline void check(const char* file, int line)
{
    gpu::checkCuda(cudaPeekAtLastError(), file, line);
}

// Grid-stride loop with a 64-bit index: any N is covered by at most 65535 blocks.
template <class Index, class Body>
__device__ void forEachIndex(Index N, Body body)
{
    for (Index i = blockIdx.x * Index(blockDim.x) + threadIdx.x; i < N; i += Index(blockDim.x) * gridDim.x)
        body(i);
}

}  // namespace cudaLaunch
