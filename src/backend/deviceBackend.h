// Inside of the runtime layer: what the host and the CUDA backend do differently, besides the
// kernel launches of dispatch.h. One object per backend; the runtime functions of gpuRuntime.h
// forward to the calling thread's one. Failures are reported under the given file and line.
#pragma once

#include "backend/fftPlan.h"
#include "backend/gpuRuntime.h"

#include <memory>
#include <string>

namespace gpu {

enum class copyDirection { hostToDevice, deviceToHost, deviceToDevice };

// 3D transforms of one block extent between a packed real buffer and a scratch half spectrum on
// the same device (see fftPlan.h for the layouts). Each direction is planned on first use.
class fftTransform {
public:
    virtual ~fftTransform() = default;
    virtual void forward(float* buffer, float* scratch) = 0;
    virtual void inverse(float* buffer, float* scratch) = 0;
};

class deviceBackend {
public:
    virtual ~deviceBackend() = default;
    virtual backendKind kind() const = 0;
    virtual int deviceCount() const = 0;
    virtual deviceProperties properties(int device, const char* file, int line) const = 0;
    virtual void select(int device, const char* file, int line) const = 0;
    // Of the calling thread's current device.
    virtual std::uint64_t freeMemory(const char* file, int line) const = 0;
    virtual void reset(const char* file, int line) const = 0;
    // Never null: a device without the memory throws not enough memory, other failures the
    // runtime error line.
    virtual void* allocate(std::size_t bytes, const char* file, int line) const = 0;
    // Releases memory this backend allocated on device (whichever device is current); null on
    // success, else the runtime's text of the failure. Never throws.
    virtual const char* release(void* pointer, int device) const noexcept = 0;
    // Returns when all work issued to the calling thread's current device has finished.
    virtual void synchronize(const char* file, int line) const = 0;
    virtual void zero(void* pointer, std::size_t bytes, const char* file, int line) const = 0;
    virtual void copy(void* to, const void* from, std::size_t bytes, copyDirection direction, const char* file,
                      int line) const = 0;
    // rigor: how hard the host plans (cuFFT plans take no such choice).
    virtual std::unique_ptr<fftTransform> makeFft(const std::uint32_t dims[3], fftPlanningRigor rigor) const = 0;
    // Work area the backend's FFT library needs beside the buffers for transforms of dims.
    virtual std::uint64_t fftWorkAreaBytes(const std::uint32_t dims[3]) const = 0;
};

// The backend of the calling thread (the device list's unless scopedBackend says otherwise).
const deviceBackend& threadBackend();

// The host backend (gpuRuntime.cpp) and its FFTW transforms (fftPlan.cpp).
const deviceBackend& hostBackend();
std::unique_ptr<fftTransform> makeFftwTransform(const std::uint32_t dims[3], fftPlanningRigor rigor);
// The host CPU's model name from /proc/cpuinfo ("unknown model" when absent).
std::string hostCpuModel();

// Built with the CUDA toolkit only: the CUDA backend when the machine has at least one usable
// GPU and cuFFT can be loaded, else null (cudaBackend.cu); cuFFT loaded on first call, false with
// the loader's reason when it cannot be; its transforms and their work area (fftPlan.cu).
const deviceBackend* usableCudaBackend();
bool cufftLoaded(std::string& failure);
std::unique_ptr<fftTransform> makeCufftTransform(const std::uint32_t dims[3]);
std::uint64_t cufftWorkAreaBytes(const std::uint32_t dims[3]);

}  // namespace gpu
