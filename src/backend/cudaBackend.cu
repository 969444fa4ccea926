// The CUDA backend of the runtime layer (host twin: hostDeviceBackend in gpuRuntime.cpp) and the
// error checks of the CUDA launches.
#include "backend/cudaLaunch.cuh"
#include "backend/deviceBackend.h"
#include "backend/error.h"

#include <cuda_runtime.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace gpu {

void checkCuda(cudaError_t result, const char* file, int line)
{
    if (result != cudaSuccess)
        fatalRuntimeError(cudaGetErrorString(result), file, line);
}

void checkLaunch(const launchSite& site)
{
    if (site.reportOnlyKernel == nullptr) {
        checkCuda(cudaPeekAtLastError(), site.file, site.line);
        return;
    }
    const cudaError_t error = cudaGetLastError();
    if (error != cudaSuccess) {
        std::printf("Error: %s\n", cudaGetErrorString(error));
        std::printf("%s() execution failed\n", site.reportOnlyKernel);
        std::fflush(stdout);
    }
}

namespace {

// True when the build carries code that runs on compute capability major.minor: machine code of
// the same major version and a minor version not above it, or intermediate code of a capability
// not above it (compiled when loaded). The list is CMAKE_CUDA_ARCHITECTURES; an entry that is not
// a number (all, native) counts as every capability.
bool capabilityBuilt(int major, int minor)
{
    const std::string list = TARVANE_CUDA_ARCHITECTURES;
    const int capability = 10 * major + minor;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string::npos)
            end = list.size();
        const std::string entry = list.substr(start, end - start);
        start = end + 1;
        char* rest = nullptr;
        const long arch = std::strtol(entry.c_str(), &rest, 10);
        if (rest == entry.c_str())
            return true;
        const std::string kind = rest;
        const bool machineCode = kind != "-virtual";
        const bool intermediateCode = kind != "-real";
        if (machineCode && arch / 10 == major && arch % 10 <= minor)
            return true;
        if (intermediateCode && arch <= capability)
            return true;
    }
    return false;
}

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
        return timeLimit == 0 && capabilityBuilt(major, minor);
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
        checkCuda(cudaMalloc(&pointer, bytes), file, line);
        return pointer;
    }
    void release(void* pointer, const char* file, int line) const override
    {
        checkCuda(cudaFree(pointer), file, line);
    }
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
    for (int device = 0; device < count; ++device)
        if (backend.usable(device))
            return &backend;
    return nullptr;
}

}  // namespace gpu
