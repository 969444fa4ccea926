// CUDA side of the separable convolution (host twin: convolutionTexture.cpp): the tap arrays in
// constant memory of each GPU and the pass kernels, whose bodies are in convolutionKernels.h.
#include <cuda_runtime.h>

#include <algorithm>
#include <cstdio>

#include "backend/commonCUDA.h"
#include "backend/gpuRuntime.h"
#include "engine/convolutionKernels.h"
#include "engine/convolutionTexture.h"

__constant__ float c_KernelLat[MAX_KERNEL_LENGTH];
__constant__ float c_KernelAx[MAX_KERNEL_LENGTH];
__constant__ float c_KernelEle[MAX_KERNEL_LENGTH];

namespace {

const char* const moduleSource = "src/separableConvolution3D_texture/convolutionTexture";

// One thread per (x, y) column, walking z.
template <int axis, class Store>
__device__ void passBody(const float* src, float* dst, int W, int H, int D, int R, const float* taps)
{
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= W || y >= H)
        return;
    const std::int64_t plane = static_cast<std::int64_t>(W) * H;
    for (int z = 0; z < D; ++z) {
        const std::int64_t at = x + static_cast<std::int64_t>(W) * y + plane * z;
        float s;
        if (axis == convolutionAxisX)
            s = convolution::convolvePoint(src + (at - x), 1, W, x, taps, R);
        else if (axis == convolutionAxisY)
            s = convolution::convolvePoint(src + (at - static_cast<std::int64_t>(W) * y), W, H, y, taps, R);
        else
            s = convolution::convolvePoint(src + (at - plane * z), plane, D, z, taps, R);
        Store()(dst[at], s);
    }
}

}  // namespace

// The nine pass kernels differ only in axis, form and tap array.
#define TARVANE_PASS_KERNEL(name, axis, store, taps)                                       \
    __global__ void name(const float* src, float* dst, int W, int H, int D, int R)          \
    {                                                                                       \
        passBody<axis, convolution::store>(src, dst, W, H, D, R, taps);                     \
    }

TARVANE_PASS_KERNEL(convolutionRowsKernel, convolutionAxisX, storePlain, c_KernelLat)
TARVANE_PASS_KERNEL(convolutionRowsKernel_add, convolutionAxisX, storeAdd, c_KernelLat)
TARVANE_PASS_KERNEL(convolutionRowsKernel_square, convolutionAxisX, storeSquare, c_KernelLat)
TARVANE_PASS_KERNEL(convolutionColumnsKernel, convolutionAxisY, storePlain, c_KernelAx)
TARVANE_PASS_KERNEL(convolutionColumnsKernel_add, convolutionAxisY, storeAdd, c_KernelAx)
TARVANE_PASS_KERNEL(convolutionColumnsKernel_square, convolutionAxisY, storeSquare, c_KernelAx)
TARVANE_PASS_KERNEL(convolutionDepthKernel, convolutionAxisZ, storePlain, c_KernelEle)
TARVANE_PASS_KERNEL(convolutionDepthKernel_add, convolutionAxisZ, storeAdd, c_KernelEle)
TARVANE_PASS_KERNEL(convolutionDepthKernel_square, convolutionAxisZ, storeSquare, c_KernelEle)

#undef TARVANE_PASS_KERNEL

// Grid-stride walk shared by the two point-wise kernels.
template <class F>
__device__ void pointwiseInPlace(float* A, const float* B, std::uint64_t N, F op)
{
    for (std::uint64_t i = blockIdx.x * static_cast<std::uint64_t>(blockDim.x) + threadIdx.x; i < N;
         i += static_cast<std::uint64_t>(blockDim.x) * gridDim.x)
        A[i] = op(A[i], B == nullptr ? 0.0f : B[i]);
}

__global__ void elementwiseOperationInPlace_kernel_sqRoot(float* A, std::uint64_t N)
{
    pointwiseInPlace(A, nullptr, N, convolution::sqRoot_func());
}

__global__ void elementwiseOperationInPlace_kernel_div(float* A, const float* B, std::uint64_t N)
{
    pointwiseInPlace(A, B, N, div_func());
}

namespace {

void linearShape(std::uint64_t n, unsigned& blocks, unsigned& threads)
{
    threads = static_cast<unsigned>(n < 256 ? n : 256);
    const std::uint64_t b = (n + threads - 1) / threads;
    blocks = static_cast<unsigned>(b >= 65535 ? 65535 : b);
}

}  // namespace

namespace convolutionCUDA {

void setKernel(int axis, const float* taps, int length)
{
    const std::size_t bytes = static_cast<std::size_t>(length) * sizeof(float);
    cudaError_t result;
    if (axis == convolutionAxisX)
        result = cudaMemcpyToSymbol(c_KernelLat, taps, bytes, 0, cudaMemcpyHostToDevice);
    else if (axis == convolutionAxisY)
        result = cudaMemcpyToSymbol(c_KernelAx, taps, bytes, 0, cudaMemcpyHostToDevice);
    else
        result = cudaMemcpyToSymbol(c_KernelEle, taps, bytes, 0, cudaMemcpyHostToDevice);
    gpu::checkCuda(result, moduleSource, __LINE__);
}

void launchPass(int axis, int form, float* dst, const float* src, int W, int H, int D, int R)
{
    const dim3 block(16, 16, 1);
    const dim3 grid((W + 15) / 16, (H + 15) / 16, 1);
    using kernel = void (*)(const float*, float*, int, int, int, int);
    static const kernel kernels[3][3] = {
        {convolutionRowsKernel, convolutionRowsKernel_add, convolutionRowsKernel_square},
        {convolutionColumnsKernel, convolutionColumnsKernel_add, convolutionColumnsKernel_square},
        {convolutionDepthKernel, convolutionDepthKernel_add, convolutionDepthKernel_square}};
    static const char* const names[3] = {"convolutionRowsKernel", "convolutionColumnsKernel",
                                         "convolutionDepthKernel"};
    kernels[axis][form]<<<grid, block>>>(src, dst, W, H, D, R);
    const cudaError_t error = cudaGetLastError();
    if (error != cudaSuccess) {
        // A failed pass is reported and the caller goes on.
        std::printf("Error: %s\n", cudaGetErrorString(error));
        std::printf("%s() execution failed\n", names[axis]);
        std::fflush(stdout);
    }
}

void squareRootInPlace(float* a, std::uint64_t n, int checkLine)
{
    if (n == 0)
        return;
    unsigned blocks, threads;
    linearShape(n, blocks, threads);
    elementwiseOperationInPlace_kernel_sqRoot<<<blocks, threads>>>(a, n);
    gpu::checkCuda(cudaPeekAtLastError(), moduleSource, checkLine);
}

void divideInPlace(float* a, const float* b, std::uint64_t n, int checkLine)
{
    if (n == 0)
        return;
    unsigned blocks, threads;
    linearShape(n, blocks, threads);
    elementwiseOperationInPlace_kernel_div<<<blocks, threads>>>(a, b, n);
    gpu::checkCuda(cudaPeekAtLastError(), moduleSource, checkLine);
}

}  // namespace convolutionCUDA
