#include "engine/multiviewDeconvolutionKernels.h"

#include <iostream>

namespace {

#if defined(TARVANE_HAVE_CUDA)
bool onCuda()
{
    return gpu::currentBackend() == gpu::backendKind::cuda;
}
#endif

}  // namespace

void modulateAndNormalize_outOfPlace(float* c, const float* a, const float* b, std::int64_t N, float s)
{
    if (N <= 0)
        return;
#if defined(TARVANE_HAVE_CUDA)
    if (onCuda())
        return multiviewDeconvolutionKernels_cuda::modulateAndNormalize_outOfPlace(c, a, b, N, s);
#endif
    gpu::parallelForElements(std::uint64_t(N), [=](std::uint64_t i) { modulateAndNormalizeElement(c, a, b, std::int64_t(i), s); });
}

void modulateAndNormalize_conj(float* a, const float* b, std::int64_t N, float s)
{
    if (N <= 0)
        return;
#if defined(TARVANE_HAVE_CUDA)
    if (onCuda())
        return multiviewDeconvolutionKernels_cuda::modulateAndNormalize_conj(a, b, N, s);
#endif
    gpu::parallelForElements(std::uint64_t(N), [=](std::uint64_t i) { modulateAndNormalizeConjElement(a, b, std::int64_t(i), s); });
}

void modulateAndNormalize(float* a, const float* b, std::int64_t N, float s)
{
    if (N <= 0)
        return;
#if defined(TARVANE_HAVE_CUDA)
    if (onCuda())
        return multiviewDeconvolutionKernels_cuda::modulateAndNormalize(a, b, N, s);
#endif
    gpu::parallelForElements(std::uint64_t(N), [=](std::uint64_t i) { modulateAndNormalizeElement(a, a, b, std::int64_t(i), s); });
}

int fftShift(const float* src, float* dst, int kDim0, int kDim1, int kDim2, int imDim0, int imDim1, int imDim2)
{
    if (kDim0 < 1 || kDim1 < 1 || kDim2 < 1 || kDim0 > imDim0 || kDim1 > imDim1 || kDim2 > imDim2) {
        std::cout << "ERROR: fftShiftKernel: PSF of " << kDim2 << " x " << kDim1 << " x " << kDim0
                  << " voxels does not fit in a block of " << imDim2 << " x " << imDim1 << " x " << imDim0
                  << " voxels" << std::endl;
        return 1;
    }
    const std::int64_t nK = std::int64_t(kDim0) * kDim1 * kDim2;
#if defined(TARVANE_HAVE_CUDA)
    if (onCuda()) {
        multiviewDeconvolutionKernels_cuda::fftShift(src, dst, kDim0, kDim1, kDim2, imDim0, imDim1, imDim2);
        return 0;
    }
#endif
    gpu::parallelFor(std::uint64_t(nK), [=](std::uint64_t t) {
        fftShiftElement(src, dst, std::int64_t(t), kDim0, kDim1, kDim2, imDim0, imDim1, imDim2);
    });
    return 0;
}
