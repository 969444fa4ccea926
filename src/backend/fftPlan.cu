// cuFFT transforms of the CUDA backend (host twin: fftwTransform in fftPlan.cpp). Current cuFFT
// pads the rows of in-place real transforms, so the transform runs out of place between the packed
// buffer and fftPlan's scratch spectrum on the device, and one device copy moves the result
// back. Each direction is planned on first use, so an object used for one direction holds one
// cuFFT plan.
#include "backend/cudaLaunch.cuh"
#include "backend/deviceBackend.h"
#include "backend/error.h"

#include <cuda_runtime.h>
#include <cufft.h>

#include <algorithm>
#include <string>

namespace {

// cuFFT failures are reported under the deconvolution engine, whose transforms these are.
const char* const sourceFile = "src/multiviewDeconvolution";

void checkCufft(cufftResult result, int line)
{
    if (result != CUFFT_SUCCESS)
        throw tarvane::error(1, "CU_FFT operation failed with result " + std::to_string(int(result)) + " in file " +
                                    sourceFile + " at line " + std::to_string(line));
}

// The layouts of one block: extents slowest first, packed real rows, half-spectrum rows.
struct blockLayout {
    long long n[3];
    long long real[3];
    long long complex[3];

    explicit blockLayout(const std::uint32_t dims[3])
    {
        for (int axis = 0; axis < 3; ++axis)
            n[axis] = real[axis] = complex[axis] = dims[2 - axis];
        complex[2] = dims[0] / 2 + 1;
    }
    long long realDistance() const { return n[0] * n[1] * n[2]; }
    long long complexDistance() const { return complex[0] * complex[1] * complex[2]; }

    // Work area of a plan of one direction, made (cufftMakePlanMany64) or only estimated
    // (cufftGetSizeMany64) on plan, a handle from cufftCreate.
    std::size_t plan(cufftHandle plan, cufftType type, bool make)
    {
        const bool r2c = type == CUFFT_R2C;
        long long* in = r2c ? real : complex;
        long long* out = r2c ? complex : real;
        const long long inDistance = r2c ? realDistance() : complexDistance();
        const long long outDistance = r2c ? complexDistance() : realDistance();
        std::size_t workBytes = 0;
        if (make)
            checkCufft(cufftMakePlanMany64(plan, 3, n, in, 1, inDistance, out, 1, outDistance, type, 1, &workBytes),
                       __LINE__);
        else
            checkCufft(cufftGetSizeMany64(plan, 3, n, in, 1, inDistance, out, 1, outDistance, type, 1, &workBytes),
                       __LINE__);
        return workBytes;
    }
};

class cufftTransform final : public gpu::fftTransform {
public:
    explicit cufftTransform(const std::uint32_t dims[3]) : layout(dims)
    {
        spectrumBytes = std::size_t(layout.complexDistance()) * sizeof(cufftComplex);
    }

    ~cufftTransform() override
    {
        for (cufftHandle* plan : {&c2r, &r2c})
            if (*plan != 0) {
                checkCufft(cufftDestroy(*plan), __LINE__);
                gpu::checkCuda(cudaPeekAtLastError(), sourceFile, __LINE__);
            }
    }

    void forward(float* buffer, float* scratch) override
    {
        planned(r2c, CUFFT_R2C);
        checkCufft(cufftExecR2C(r2c, buffer, reinterpret_cast<cufftComplex*>(scratch)), __LINE__);
        gpu::copyDeviceToDevice(buffer, scratch, spectrumBytes, sourceFile, __LINE__);
    }

    void inverse(float* buffer, float* scratch) override
    {
        planned(c2r, CUFFT_C2R);
        gpu::copyDeviceToDevice(scratch, buffer, spectrumBytes, sourceFile, __LINE__);
        checkCufft(cufftExecC2R(c2r, reinterpret_cast<cufftComplex*>(scratch), buffer), __LINE__);
    }

private:
    blockLayout layout;
    std::size_t spectrumBytes = 0;
    cufftHandle r2c = 0;
    cufftHandle c2r = 0;

    void planned(cufftHandle& plan, cufftType type)
    {
        if (plan != 0)
            return;
        cufftHandle made = 0;
        checkCufft(cufftCreate(&made), __LINE__);
        plan = made;
        layout.plan(plan, type, true);
    }
};

}  // namespace

namespace gpu {

std::unique_ptr<fftTransform> makeCufftTransform(const std::uint32_t dims[3])
{
    return std::make_unique<cufftTransform>(dims);
}

std::uint64_t cufftWorkAreaBytes(const std::uint32_t dims[3])
{
    blockLayout layout(dims);
    cufftHandle plan = 0;
    checkCufft(cufftCreate(&plan), __LINE__);
    const std::size_t bytes = std::max(layout.plan(plan, CUFFT_R2C, false), layout.plan(plan, CUFFT_C2R, false));
    checkCufft(cufftDestroy(plan), __LINE__);
    return bytes;
}

}  // namespace gpu
