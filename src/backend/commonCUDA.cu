// CUDA launches of the element-wise operations and reductions; the arithmetic is the functors of
// commonCUDA.h, shared with the host backend.
#include "backend/commonCUDA.h"

#include "backend/cudaLaunch.cuh"

#include <cuda_runtime.h>

namespace {

const char* const sourceFile = "src/commonCUDA";

}  // namespace

template <class T, class F>
__global__ void elementwiseOperationInPlace_kernel(T* A, T b, std::uint64_t N, F f)
{
    cudaLaunch::forEachIndex(N, [=](std::uint64_t i) { A[i] = f(A[i], b); });
}

template <class T, class F>
__global__ void elementwiseOperationInPlace_kernel(T* A, const T* B, std::uint64_t N, F f)
{
    cudaLaunch::forEachIndex(N, [=](std::uint64_t i) { A[i] = f(A[i], B[i]); });
}

template <class T, class F>
__global__ void elementwiseOperationOutOfPlace_kernel(T* C, T a, const T* B, std::uint64_t N, F f)
{
    cudaLaunch::forEachIndex(N, [=](std::uint64_t i) { C[i] = f(a, B[i]); });
}

template <class T, class F>
__global__ void elementwiseOperationOutOfPlace_kernel(T* C, const T* A, const T* B, std::uint64_t N, F f)
{
    cudaLaunch::forEachIndex(N, [=](std::uint64_t i) { C[i] = f(A[i], B[i]); });
}

template <class T, class F>
__global__ void elementwiseOperationOutOfPlace_compund_kernel(T* C, T a, const T* B, std::uint64_t N, F f)
{
    cudaLaunch::forEachIndex(N, [=](std::uint64_t i) { C[i] = C[i] + f(a, B[i]); });
}

template <class T, class F>
__global__ void elementwiseOperationOutOfPlace_compund_kernel(T* C, const T* A, const T* B, std::uint64_t N, F f)
{
    cudaLaunch::forEachIndex(N, [=](std::uint64_t i) { C[i] = C[i] + f(A[i], B[i]); });
}

__global__ void elementwiseOperationInPlace__TVreg_kernel(float* A, const float* B, std::uint64_t N, float lambda)
{
    cudaLaunch::forEachIndex(N, [=](std::uint64_t i) { A[i] = tvRegElement(A[i], B[i], lambda); });
}

// One element per thread into shared memory, then the same tree as reduceBlockOf256.
template <class T, class F>
__global__ void reductionOperation_kernel(const T* A, T* partial, std::uint64_t n, F f, T init)
{
    __shared__ T lanes[kernelMaxThreads];
    const std::uint64_t i = blockIdx.x * std::uint64_t(blockDim.x) + threadIdx.x;
    lanes[threadIdx.x] = i < n ? A[i] : init;
    __syncthreads();
    for (unsigned int s = blockDim.x / 2; s > 0; s >>= 1) {
        if (threadIdx.x < s)
            lanes[threadIdx.x] = f(lanes[threadIdx.x], lanes[threadIdx.x + s]);
        __syncthreads();
    }
    if (threadIdx.x == 0)
        partial[blockIdx.x] = lanes[0];
}

namespace commonCUDA_cuda {

void inPlaceScalar(float* A, float b, std::uint64_t N, int op)
{
    const cudaLaunch::shape shape = cudaLaunch::forElements(N);
    elementwiseForms::inPlaceScalar(op, [&](auto f, auto) {
        elementwiseOperationInPlace_kernel<<<shape.blocks, shape.threads>>>(A, b, N, f);
        cudaLaunch::check(sourceFile, __LINE__);
    });
}

void inPlaceArray(float* A, const float* B, std::uint64_t N, int op)
{
    const cudaLaunch::shape shape = cudaLaunch::forElements(N);
    elementwiseForms::inPlaceArray(op, [&](auto f, auto) {
        elementwiseOperationInPlace_kernel<<<shape.blocks, shape.threads>>>(A, B, N, f);
        cudaLaunch::check(sourceFile, __LINE__);
    });
}

void outOfPlaceScalar(float* C, float a, const float* B, std::uint64_t N, int op)
{
    const cudaLaunch::shape shape = cudaLaunch::forElements(N);
    elementwiseForms::outOfPlace(op, [&](auto f, auto compound) {
        if constexpr (decltype(compound)::value)
            elementwiseOperationOutOfPlace_compund_kernel<<<shape.blocks, shape.threads>>>(C, a, B, N, f);
        else
            elementwiseOperationOutOfPlace_kernel<<<shape.blocks, shape.threads>>>(C, a, B, N, f);
        cudaLaunch::check(sourceFile, __LINE__);
    });
}

void outOfPlaceArrays(float* C, const float* A, const float* B, std::uint64_t N, int op)
{
    const cudaLaunch::shape shape = cudaLaunch::forElements(N);
    elementwiseForms::outOfPlace(op, [&](auto f, auto compound) {
        if constexpr (decltype(compound)::value)
            elementwiseOperationOutOfPlace_compund_kernel<<<shape.blocks, shape.threads>>>(C, A, B, N, f);
        else
            elementwiseOperationOutOfPlace_kernel<<<shape.blocks, shape.threads>>>(C, A, B, N, f);
        cudaLaunch::check(sourceFile, __LINE__);
    });
}

void tvReg(float* A, const float* B, std::uint64_t N, float lambda)
{
    const cudaLaunch::shape shape = cudaLaunch::forElements(N);
    elementwiseOperationInPlace__TVreg_kernel<<<shape.blocks, shape.threads>>>(A, B, N, lambda);
    cudaLaunch::check(sourceFile, __LINE__);
}

void reductionPass(const float* A, std::uint64_t n, int op, float* partialDevice, float* partialHost,
                   std::uint64_t numBlocks)
{
    const unsigned int blocks = static_cast<unsigned int>(numBlocks);
    const float init = reductionInitialValue[op];
    switch (op) {
    case red_add:
        reductionOperation_kernel<<<blocks, unsigned(kernelMaxThreads)>>>(A, partialDevice, n, add_func(), init);
        break;
    case red_min:
        reductionOperation_kernel<<<blocks, unsigned(kernelMaxThreads)>>>(A, partialDevice, n, min_func(), init);
        break;
    default:
        reductionOperation_kernel<<<blocks, unsigned(kernelMaxThreads)>>>(A, partialDevice, n, max_func(), init);
        break;
    }
    cudaLaunch::check(sourceFile, __LINE__);
    gpu::checkCuda(cudaMemcpy(partialHost, partialDevice, numBlocks * sizeof(float), cudaMemcpyDeviceToHost),
                   sourceFile, __LINE__);
}

float* allocatePinnedHost(std::uint64_t N)
{
    void* pointer = nullptr;
    gpu::checkCuda(cudaMallocHost(&pointer, N * sizeof(float)), sourceFile, __LINE__);
    return static_cast<float*>(pointer);
}

void freePinnedHost(float* host)
{
    gpu::checkCuda(cudaFreeHost(host), sourceFile, __LINE__);
}

}  // namespace commonCUDA_cuda
