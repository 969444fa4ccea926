// The CUDA backend of the runtime layer (host twin: hostDeviceBackend in gpuRuntime.cpp) and the
// error checks of the CUDA launches.
#include "backend/cudaArchitectures.h"
#include "backend/cudaLaunch.cuh"
#include "backend/deviceBackend.h"
#include "backend/error.h"

#include <cuda_runtime.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace gpu {

// The runtime keeps the error of a failed call as its last error until someone takes it: left
// there it would resurface at the next launch check, blamed on work that went well (in the Python
// package, on every later call). Every failure is therefore taken before it is reported.
void checkCuda(cudaError_t result, const char* file, int line)
{
    if (result == cudaSuccess)
        return;
    cudaGetLastError();
    fatalRuntimeError(cudaGetErrorString(result), file, line);
}

void checkLaunch(const launchSite& site)
{
    const cudaError_t error = cudaGetLastError();
    if (error == cudaSuccess)
        return;
    if (site.reportOnlyKernel == nullptr)
        fatalRuntimeError(cudaGetErrorString(error), site.file, site.line);
    std::printf("Error: %s\n", cudaGetErrorString(error));
    std::printf("%s() execution failed\n", site.reportOnlyKernel);
    std::fflush(stdout);
}

namespace {

class cudaDeviceBackend final : public deviceBackend {
public:
    explicit cudaDeviceBackend(int count) : count(count) {}

    backendKind kind() const override { return backendKind::cuda; }
    int deviceCount() const override { return count; }

    deviceProperties properties(int device, const char* file, int line) const override
    {
        cudaDeviceProp p;
        checkCuda(cudaGetDeviceProperties(&p, device), file, line);
        deviceProperties result;
        result.name = p.name;
        result.totalMemory = p.totalGlobalMem;
        result.capabilityMajor = p.major;
        result.capabilityMinor = p.minor;
        int timeLimit = 0;
        checkCuda(cudaDeviceGetAttribute(&timeLimit, cudaDevAttrKernelExecTimeout, device), file, line);
        result.drivesDisplay = timeLimit > 0;
        result.codeBuilt = capabilityBuilt(p.major, p.minor, TARVANE_CUDA_ARCHITECTURES);
        return result;
    }
    // A GPU that drives no display and whose compute capability this build carries code for.
    bool usable(int device) const
    {
        int major = 0, minor = 0, timeLimit = 1;
        const bool known = cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, device) == cudaSuccess &&
                           cudaDeviceGetAttribute(&minor, cudaDevAttrComputeCapabilityMinor, device) == cudaSuccess &&
                           cudaDeviceGetAttribute(&timeLimit, cudaDevAttrKernelExecTimeout, device) == cudaSuccess;
        if (!known) {
            cudaGetLastError();
            return false;
        }
        return timeLimit == 0 && capabilityBuilt(major, minor, TARVANE_CUDA_ARCHITECTURES);
    }
    void select(int device, const char* file, int line) const override
    {
        checkCuda(cudaSetDevice(device), file, line);
    }
    std::uint64_t freeMemory(const char* file, int line) const override
    {
        std::size_t freeBytes = 0, totalBytes = 0;
        checkCuda(cudaMemGetInfo(&freeBytes, &totalBytes), file, line);
        return freeBytes;
    }
    void reset(const char* file, int line) const override { checkCuda(cudaDeviceReset(), file, line); }

    void* allocate(std::size_t bytes, const char* file, int line) const override
    {
        void* pointer = nullptr;
        const cudaError_t result = cudaMalloc(&pointer, bytes);
        if (result == cudaErrorMemoryAllocation) {
            cudaGetLastError();
            tarvane::throwNotEnoughMemory("device array", bytes);
        }
        checkCuda(result, file, line);
        return pointer;
    }
    // On the device the memory belongs to, which need not be the current one any more.
    const char* release(void* pointer, int device) const noexcept override
    {
        int current = device;
        cudaError_t result = cudaGetDevice(&current);
        if (result == cudaSuccess && current != device)
            result = cudaSetDevice(device);
        if (result == cudaSuccess)
            result = cudaFree(pointer);
        if (current != device)
            cudaSetDevice(current);
        if (result == cudaSuccess)
            return nullptr;
        cudaGetLastError();
        return cudaGetErrorString(result);
    }
    void synchronize(const char* file, int line) const override { checkCuda(cudaDeviceSynchronize(), file, line); }
    void zero(void* pointer, std::size_t bytes, const char* file, int line) const override
    {
        checkCuda(cudaMemset(pointer, 0, bytes), file, line);
    }
    void copy(void* to, const void* from, std::size_t bytes, copyDirection direction, const char* file,
              int line) const override
    {
        const cudaMemcpyKind kind = direction == copyDirection::hostToDevice   ? cudaMemcpyHostToDevice
                                    : direction == copyDirection::deviceToHost ? cudaMemcpyDeviceToHost
                                                                               : cudaMemcpyDeviceToDevice;
        checkCuda(cudaMemcpy(to, from, bytes, kind), file, line);
    }
    std::unique_ptr<fftTransform> makeFft(const std::uint32_t dims[3], fftPlanningRigor) const override
    {
        return makeCufftTransform(dims);
    }
    std::uint64_t fftWorkAreaBytes(const std::uint32_t dims[3]) const override { return cufftWorkAreaBytes(dims); }

private:
    int count;
};

}  // namespace

const deviceBackend* usableCudaBackend()
{
    int count = 0;
    if (cudaGetDeviceCount(&count) != cudaSuccess || count <= 0) {
        cudaGetLastError();  // a missing driver leaves a sticky error behind; clear it
        return nullptr;
    }
    static const cudaDeviceBackend backend(count);
    bool anyUsable = false;
    for (int device = 0; device < count && !anyUsable; ++device)
        anyUsable = backend.usable(device);
    if (!anyUsable)
        return nullptr;
    // Without cuFFT no block can be deconvolved on a GPU: the CPU does the work, and says why.
    std::string failure;
    if (!cufftLoaded(failure)) {
        tarvane::warn(tarvane::textOf("the GPU cannot be used: cuFFT cannot be loaded (", failure, ")"));
        return nullptr;
    }
    return &backend;
}

}  // namespace gpu
