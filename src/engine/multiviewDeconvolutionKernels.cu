// CUDA launches of the spectral products and the PSF placement; the element bodies are in
// multiviewDeconvolutionKernels.h, shared with the host backend.
#include "engine/multiviewDeconvolutionKernels.h"

#include "backend/cudaLaunch.cuh"

#include <cuda_runtime.h>
#include <cufft.h>

namespace {

// Launch failures are reported under the deconvolution engine that launches these kernels.
const char* const sourceFile = "src/multiviewDeconvolution";

}  // namespace

__global__ void modulateAndNormalize_outOfPlace_kernel(cufftComplex* c, const cufftComplex* a, const cufftComplex* b,
                                                       std::int64_t N, float s)
{
    cudaLaunch::forEachIndex(N, [=](std::int64_t i) {
        modulateAndNormalizeElement(reinterpret_cast<float*>(c), reinterpret_cast<const float*>(a),
                                    reinterpret_cast<const float*>(b), i, s);
    });
}

__global__ void modulateAndNormalize_conj_kernel(cufftComplex* a, const cufftComplex* b, std::int64_t N, float s)
{
    cudaLaunch::forEachIndex(N, [=](std::int64_t i) {
        modulateAndNormalizeConjElement(reinterpret_cast<float*>(a), reinterpret_cast<const float*>(b), i, s);
    });
}

__global__ void modulateAndNormalize_kernel(cufftComplex* a, const cufftComplex* b, std::int64_t N, float s)
{
    cudaLaunch::forEachIndex(N, [=](std::int64_t i) {
        modulateAndNormalizeElement(reinterpret_cast<float*>(a), reinterpret_cast<const float*>(a),
                                    reinterpret_cast<const float*>(b), i, s);
    });
}

// One PSF voxel per index; the grid-stride loop also covers PSFs of more than 65535 * 256 voxels.
template <class T>
__global__ void fftShiftKernel(T* src, T* dst, int kDim0, int kDim1, int kDim2, int imDim0, int imDim1, int imDim2)
{
    const std::int64_t nK = std::int64_t(kDim0) * kDim1 * kDim2;
    cudaLaunch::forEachIndex(nK, [=](std::int64_t t) {
        fftShiftElement(src, dst, t, kDim0, kDim1, kDim2, imDim0, imDim1, imDim2);
    });
}

namespace multiviewDeconvolutionKernels_cuda {

void modulateAndNormalize_outOfPlace(float* c, const float* a, const float* b, std::int64_t N, float s)
{
    const cudaLaunch::shape shape = cudaLaunch::forElements(N);
    modulateAndNormalize_outOfPlace_kernel<<<shape.blocks, shape.threads>>>(
        reinterpret_cast<cufftComplex*>(c), reinterpret_cast<const cufftComplex*>(a),
        reinterpret_cast<const cufftComplex*>(b), N, s);
    cudaLaunch::check(sourceFile, __LINE__);
}

void modulateAndNormalize_conj(float* a, const float* b, std::int64_t N, float s)
{
    const cudaLaunch::shape shape = cudaLaunch::forElements(N);
    modulateAndNormalize_conj_kernel<<<shape.blocks, shape.threads>>>(
        reinterpret_cast<cufftComplex*>(a), reinterpret_cast<const cufftComplex*>(b), N, s);
    cudaLaunch::check(sourceFile, __LINE__);
}

void modulateAndNormalize(float* a, const float* b, std::int64_t N, float s)
{
    const cudaLaunch::shape shape = cudaLaunch::forElements(N);
    modulateAndNormalize_kernel<<<shape.blocks, shape.threads>>>(reinterpret_cast<cufftComplex*>(a),
                                                                 reinterpret_cast<const cufftComplex*>(b), N, s);
    cudaLaunch::check(sourceFile, __LINE__);
}

void fftShift(const float* src, float* dst, int kDim0, int kDim1, int kDim2, int imDim0, int imDim1, int imDim2)
{
    const cudaLaunch::shape shape = cudaLaunch::forElements(std::int64_t(kDim0) * kDim1 * kDim2);
    fftShiftKernel<float><<<shape.blocks, shape.threads>>>(const_cast<float*>(src), dst, kDim0, kDim1, kDim2, imDim0,
                                                           imDim1, imDim2);
    cudaLaunch::check(sourceFile, __LINE__);
}

}  // namespace multiviewDeconvolutionKernels_cuda
