// cuFFT side of fftPlan. Current cuFFT pads the rows of in-place real transforms, so the plan
// transforms out of place between the packed buffer and a scratch spectrum on the device and
// moves the result back with one device copy.
#include "fftPlan.h"

#include "gpuRuntime.h"

#include <cstdio>
#include <cstdlib>
#include <cuda_runtime.h>
#include <cufft.h>

namespace {

const char* const sourceFile = "src/fftPlan.cu";

void checkCufft(cufftResult result, int line)
{
    if (result != CUFFT_SUCCESS) {
        std::printf("CU_FFT operation failed with result %d in file %s at line %d\n", int(result), sourceFile, line);
        std::fflush(stdout);
        std::exit(1);
    }
}

}  // namespace

struct fftPlan::cudaState {
    cufftHandle r2c = 0;
    cufftHandle c2r = 0;
    cufftComplex* scratch = nullptr;
    std::size_t spectrumBytes = 0;
};

namespace fftPlan_cuda {

fftPlan::cudaState* create(const std::uint32_t dims[3])
{
    auto* state = new fftPlan::cudaState;
    int n[3] = {int(dims[2]), int(dims[1]), int(dims[0])};
    int realEmbed[3] = {int(dims[2]), int(dims[1]), int(dims[0])};
    int complexEmbed[3] = {int(dims[2]), int(dims[1]), int(dims[0] / 2 + 1)};
    const int realDistance = n[0] * n[1] * n[2];
    const int complexDistance = complexEmbed[0] * complexEmbed[1] * complexEmbed[2];
    checkCufft(cufftPlanMany(&state->r2c, 3, n, realEmbed, 1, realDistance, complexEmbed, 1, complexDistance, CUFFT_R2C, 1),
               __LINE__);
    checkCufft(cufftPlanMany(&state->c2r, 3, n, complexEmbed, 1, complexDistance, realEmbed, 1, realDistance, CUFFT_C2R, 1),
               __LINE__);
    state->spectrumBytes = std::size_t(complexDistance) * sizeof(cufftComplex);
    gpu::checkCuda(cudaMalloc(reinterpret_cast<void**>(&state->scratch), state->spectrumBytes), sourceFile, __LINE__);
    return state;
}

void destroy(fftPlan::cudaState* state)
{
    checkCufft(cufftDestroy(state->c2r), __LINE__);
    gpu::checkCuda(cudaPeekAtLastError(), sourceFile, __LINE__);
    checkCufft(cufftDestroy(state->r2c), __LINE__);
    gpu::checkCuda(cudaPeekAtLastError(), sourceFile, __LINE__);
    gpu::checkCuda(cudaFree(state->scratch), sourceFile, __LINE__);
    delete state;
}

void forward(fftPlan::cudaState* state, float* buffer)
{
    checkCufft(cufftExecR2C(state->r2c, buffer, state->scratch), __LINE__);
    gpu::checkCuda(cudaMemcpy(buffer, state->scratch, state->spectrumBytes, cudaMemcpyDeviceToDevice), sourceFile,
                   __LINE__);
}

void inverse(fftPlan::cudaState* state, float* buffer)
{
    gpu::checkCuda(cudaMemcpy(state->scratch, buffer, state->spectrumBytes, cudaMemcpyDeviceToDevice), sourceFile,
                   __LINE__);
    checkCufft(cufftExecC2R(state->c2r, state->scratch, buffer), __LINE__);
}

}  // namespace fftPlan_cuda
