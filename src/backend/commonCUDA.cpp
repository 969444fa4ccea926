#include "backend/commonCUDA.h"

#include <algorithm>
#include <iostream>
#include <vector>

namespace {

const char* const sourceFile = "src/commonCUDA";

void reportUnsupportedElementwise()
{
    std::cout << "ERROR: elementwiseOperationInPlace: operation not supported" << std::endl;
}

#if defined(TARVANE_HAVE_CUDA)
bool onCuda()
{
    return gpu::currentBackend() == gpu::backendKind::cuda;
}
#endif

}  // namespace

// N = 0 launches nothing: the launch shape would divide by zero on a GPU.

void elementwiseOperationInPlace(float* A, float b, std::uint64_t N, int op)
{
    const bool accepted = elementwiseForms::inPlaceScalar(op, [&](auto f, auto) {
        if (N == 0)
            return;
#if defined(TARVANE_HAVE_CUDA)
        if (onCuda())
            return commonCUDA_cuda::inPlaceScalar(A, b, N, op);
#endif
        gpu::parallelForElements(N, [=](std::uint64_t i) { A[i] = f(A[i], b); });
    });
    if (!accepted)
        reportUnsupportedElementwise();
}

void elementwiseOperationInPlace(float* A, const float* B, std::uint64_t N, int op)
{
    const bool accepted = elementwiseForms::inPlaceArray(op, [&](auto f, auto) {
        if (N == 0)
            return;
#if defined(TARVANE_HAVE_CUDA)
        if (onCuda())
            return commonCUDA_cuda::inPlaceArray(A, B, N, op);
#endif
        gpu::parallelForElements(N, [=](std::uint64_t i) { A[i] = f(A[i], B[i]); });
    });
    if (!accepted)
        reportUnsupportedElementwise();
}

void elementwiseOperationOutOfPlace(float* C, float a, const float* B, std::uint64_t N, int op)
{
    const bool accepted = elementwiseForms::outOfPlace(op, [&](auto f, auto compound) {
        if (N == 0)
            return;
#if defined(TARVANE_HAVE_CUDA)
        if (onCuda())
            return commonCUDA_cuda::outOfPlaceScalar(C, a, B, N, op);
#endif
        if constexpr (decltype(compound)::value)
            gpu::parallelForElements(N, [=](std::uint64_t i) { C[i] = C[i] + f(a, B[i]); });
        else
            gpu::parallelForElements(N, [=](std::uint64_t i) { C[i] = f(a, B[i]); });
    });
    if (!accepted)
        reportUnsupportedElementwise();
}

void elementwiseOperationOutOfPlace(float* C, const float* A, const float* B, std::uint64_t N, int op)
{
    const bool accepted = elementwiseForms::outOfPlace(op, [&](auto f, auto compound) {
        if (N == 0)
            return;
#if defined(TARVANE_HAVE_CUDA)
        if (onCuda())
            return commonCUDA_cuda::outOfPlaceArrays(C, A, B, N, op);
#endif
        if constexpr (decltype(compound)::value)
            gpu::parallelForElements(N, [=](std::uint64_t i) { C[i] = C[i] + f(A[i], B[i]); });
        else
            gpu::parallelForElements(N, [=](std::uint64_t i) { C[i] = f(A[i], B[i]); });
    });
    if (!accepted)
        reportUnsupportedElementwise();
}

void elementwiseOperationInPlace_TVreg(float* A, const float* B, std::uint64_t N, float lambda)
{
    if (N == 0)
        return;
#if defined(TARVANE_HAVE_CUDA)
    if (onCuda())
        return commonCUDA_cuda::tvReg(A, B, N, lambda);
#endif
    gpu::parallelForElements(N, [=](std::uint64_t i) { A[i] = tvRegElement(A[i], B[i], lambda); });
}

float* allocateDeviceArray(std::uint64_t N)
{
    return static_cast<float*>(gpu::deviceMalloc(N * sizeof(float), sourceFile, __LINE__));
}

void copyArrayHostToDevice(const float* host, float* device, std::uint64_t N)
{
    gpu::copyHostToDevice(device, host, N * sizeof(float), sourceFile, __LINE__);
}

void copyArrayDeviceToHost(float* host, const float* device, std::uint64_t N)
{
    gpu::copyDeviceToHost(host, device, N * sizeof(float), sourceFile, __LINE__);
}

void freeDeviceArray(float* device)
{
    gpu::deviceFree(device, sourceFile, __LINE__);
}

namespace {

template <class F>
float foldPartials(const float* partial, std::uint64_t numBlocks, F combine, float result)
{
    for (std::uint64_t b = 0; b < numBlocks; ++b)
        result = combine(partial[b], result);
    return result;
}

float foldPartials(int op, const float* partial, std::uint64_t numBlocks, float result)
{
    switch (op) {
    case red_add: return foldPartials(partial, numBlocks, [](float p, float r) { return r + p; }, result);
    case red_min: return foldPartials(partial, numBlocks, [](float p, float r) { return fminf(p, r); }, result);
    default: return foldPartials(partial, numBlocks, [](float p, float r) { return fmaxf(p, r); }, result);
    }
}

void hostReductionPass(const float* A, std::uint64_t n, int op, float* partial, std::uint64_t numBlocks)
{
    const float init = reductionInitialValue[op];
    auto run = [&](auto f) {
        gpu::parallelFor(numBlocks, [=](std::uint64_t b) { partial[b] = reduceBlockOf256(A, n, b, f, init); });
    };
    switch (op) {
    case red_add: run(add_func()); break;
    case red_min: run(min_func()); break;
    default: run(max_func()); break;
    }
}

}  // namespace

float reductionOperation(const float* A, std::uint64_t N, int op)
{
    const std::uint64_t numBlocks = std::min<std::uint64_t>((N + 255) >> 8, kernelMaxBlocks);
    const std::uint64_t passLength = numBlocks * kernelMaxThreads;
    const bool supported = op == red_add || op == red_min || op == red_max;
    if (!supported) {
        // The message is repeated once per pass, as a caller counting lines would see it.
        std::cout << "ERROR: reductionOperation: operation not supported" << std::endl;
        for (std::uint64_t offset = 0; offset < N; offset += passLength)
            std::cout << "ERROR: reductionOperation: operation not supported" << std::endl;
        return 0.0f;
    }
    float result = reductionInitialValue[op];
    if (N == 0)
        return result;

#if defined(TARVANE_HAVE_CUDA)
    if (onCuda()) {
        float* partialDevice = allocateDeviceArray(numBlocks);
        float* partialHost = commonCUDA_cuda::allocatePinnedHost(numBlocks);
        for (std::uint64_t offset = 0; offset < N; offset += passLength) {
            const std::uint64_t n = std::min(N - offset, passLength);
            commonCUDA_cuda::reductionPass(A + offset, n, op, partialDevice, partialHost, numBlocks);
            result = foldPartials(op, partialHost, numBlocks, result);
        }
        freeDeviceArray(partialDevice);
        commonCUDA_cuda::freePinnedHost(partialHost);
        return result;
    }
#endif
    std::vector<float> partial(numBlocks);
    for (std::uint64_t offset = 0; offset < N; offset += passLength) {
        const std::uint64_t n = std::min(N - offset, passLength);
        hostReductionPass(A + offset, n, op, partial.data(), numBlocks);
        result = foldPartials(op, partial.data(), numBlocks, result);
    }
    return result;
}
