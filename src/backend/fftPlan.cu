// cuFFT side of fftPlan. Current cuFFT pads the rows of in-place real transforms, so the plan
// transforms out of place between the packed buffer and a scratch spectrum on the device and
// moves the result back with one device copy. Each direction is planned on first use, so an
// object used for one direction holds one cuFFT plan; the scratch is fftPlan's shared one.
#include "backend/fftPlan.h"

#include "backend/gpuRuntime.h"

#include <cstdio>
#include <cstdlib>
#include <cuda_runtime.h>
#include <cufft.h>

namespace {

// cuFFT failures are reported under the deconvolution engine, whose transforms these are.
const char* const sourceFile = "src/multiviewDeconvolution";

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
    int n[3];             // extents slowest first
    int realEmbed[3];     // packed real rows
    int complexEmbed[3];  // half-spectrum rows
    bool haveR2C = false, haveC2R = false;
    cufftHandle r2c = 0;
    cufftHandle c2r = 0;
    std::size_t spectrumBytes = 0;

    int realDistance() const { return n[0] * n[1] * n[2]; }
    int complexDistance() const { return complexEmbed[0] * complexEmbed[1] * complexEmbed[2]; }
};

namespace fftPlan_cuda {

fftPlan::cudaState* create(const std::uint32_t dims[3])
{
    auto* state = new fftPlan::cudaState;
    for (int axis = 0; axis < 3; ++axis) {
        state->n[axis] = int(dims[2 - axis]);
        state->realEmbed[axis] = int(dims[2 - axis]);
        state->complexEmbed[axis] = int(dims[2 - axis]);
    }
    state->complexEmbed[2] = int(dims[0] / 2 + 1);
    state->spectrumBytes = std::size_t(state->complexDistance()) * sizeof(cufftComplex);
    return state;
}

void destroy(fftPlan::cudaState* state)
{
    if (state->haveC2R) {
        checkCufft(cufftDestroy(state->c2r), __LINE__);
        gpu::checkCuda(cudaPeekAtLastError(), sourceFile, __LINE__);
    }
    if (state->haveR2C) {
        checkCufft(cufftDestroy(state->r2c), __LINE__);
        gpu::checkCuda(cudaPeekAtLastError(), sourceFile, __LINE__);
    }
    delete state;
}

void forward(fftPlan::cudaState* state, float* buffer, float* scratch)
{
    if (!state->haveR2C) {
        checkCufft(cufftPlanMany(&state->r2c, 3, state->n, state->realEmbed, 1, state->realDistance(),
                                 state->complexEmbed, 1, state->complexDistance(), CUFFT_R2C, 1),
                   __LINE__);
        state->haveR2C = true;
    }
    checkCufft(cufftExecR2C(state->r2c, buffer, reinterpret_cast<cufftComplex*>(scratch)), __LINE__);
    gpu::checkCuda(cudaMemcpy(buffer, scratch, state->spectrumBytes, cudaMemcpyDeviceToDevice), sourceFile, __LINE__);
}

void inverse(fftPlan::cudaState* state, float* buffer, float* scratch)
{
    if (!state->haveC2R) {
        checkCufft(cufftPlanMany(&state->c2r, 3, state->n, state->complexEmbed, 1, state->complexDistance(),
                                 state->realEmbed, 1, state->realDistance(), CUFFT_C2R, 1),
                   __LINE__);
        state->haveC2R = true;
    }
    gpu::checkCuda(cudaMemcpy(scratch, buffer, state->spectrumBytes, cudaMemcpyDeviceToDevice), sourceFile, __LINE__);
    checkCufft(cufftExecC2R(state->c2r, reinterpret_cast<cufftComplex*>(scratch), buffer), __LINE__);
}

}  // namespace fftPlan_cuda
