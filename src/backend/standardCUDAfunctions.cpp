#include "backend/standardCUDAfunctions.h"

#include "backend/gpuRuntime.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <omp.h>
#include <string>
#include <unistd.h>

#if defined(TARVANE_HAVE_CUDA)
#include <cuda_runtime_api.h>
#endif

namespace {

// Fatal errors name this module and the line of the call they stand for.
const char* const sourceFile = "src/standardCUDAfunctions";
constexpr int lineDeviceCount = 30;
constexpr int lineName = 36;
constexpr int lineDisplay = 44;
constexpr int lineTotalMemory = 52;
constexpr int lineMemoryInfo = 60;
constexpr int lineSetDevice = 66;
constexpr int lineResetSetDevice = 71;
constexpr int lineReset = 72;

constexpr std::size_t nameBytes = 256;

// The host device reports the lowest capability the CUDA build targets: discovery counts it as
// usable like any supported GPU.
constexpr int hostCapabilityMajor = 7;
constexpr int hostCapabilityMinor = 5;

#if defined(TARVANE_HAVE_CUDA)
bool onCuda()
{
    return gpu::deviceListKind() == gpu::backendKind::cuda;
}
#endif

bool isHostDevice(int devCUDA)
{
    return devCUDA >= 0 && devCUDA < gpu::deviceCount();
}

void requireHostDevice(int devCUDA, int line)
{
    if (!isHostDevice(devCUDA))
        gpu::fatalRuntimeError("invalid device ordinal", sourceFile, line);
}

std::string cpuModel()
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line))
        if (line.rfind("model name", 0) == 0) {
            const std::size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::size_t start = line.find_first_not_of(" \t", colon + 1);
                if (start != std::string::npos)
                    return line.substr(start);
            }
        }
    return "unknown model";
}

uint64_t physicalMemoryBytes()
{
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
    return pages > 0 && pageSize > 0 ? uint64_t(pages) * uint64_t(pageSize) : 0;
}

// MemAvailable counts reclaimable caches as available, which is what an allocation can get
// without swapping; kernels without it fall back to the free pages.
uint64_t availableMemoryBytes()
{
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    uint64_t value = 0;
    std::string unit;
    while (meminfo >> key >> value) {
        std::getline(meminfo, unit);
        if (key == "MemAvailable:")
            return value * 1024;
    }
    const long pages = sysconf(_SC_AVPHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
    return pages > 0 && pageSize > 0 ? uint64_t(pages) * uint64_t(pageSize) : 0;
}

#if defined(TARVANE_HAVE_CUDA)
// Asked through the runtime rather than the driver library, so that the programs do not need the
// driver library to start on machines without a GPU. Any failure gives 0.
int capabilityAttribute(int devCUDA, cudaDeviceAttr attribute)
{
    int value = 0;
    if (cudaDeviceGetAttribute(&value, attribute, devCUDA) != cudaSuccess) {
        cudaGetLastError();
        return 0;
    }
    return value;
}
#endif

}  // namespace

extern "C" {

int getNumDevicesCUDA()
{
#if defined(TARVANE_HAVE_CUDA)
    if (onCuda()) {
        int count = 0;
        gpu::checkCuda(cudaGetDeviceCount(&count), sourceFile, lineDeviceCount);
        return count;
    }
#endif
    return gpu::deviceCount();
}

void getNameDeviceCUDA(int devCUDA, char* name)
{
#if defined(TARVANE_HAVE_CUDA)
    if (onCuda()) {
        cudaDeviceProp properties;
        gpu::checkCuda(cudaGetDeviceProperties(&properties, devCUDA), sourceFile, lineName);
        std::memcpy(name, properties.name, nameBytes);
        return;
    }
#endif
    requireHostDevice(devCUDA, lineName);
    char text[nameBytes] = {};
    std::snprintf(text, sizeof text, "CPU %s (%d threads)", cpuModel().c_str(), omp_get_max_threads());
    std::memcpy(name, text, nameBytes);
}

bool isDeviceCUDAusedByDisplay(int devCUDA)
{
#if defined(TARVANE_HAVE_CUDA)
    if (onCuda()) {
        int timeout = 0;
        gpu::checkCuda(cudaDeviceGetAttribute(&timeout, cudaDevAttrKernelExecTimeout, devCUDA), sourceFile,
                       lineDisplay);
        return timeout > 0;
    }
#endif
    requireHostDevice(devCUDA, lineDisplay);
    return false;
}

uint64_t getMemDeviceCUDA(int devCUDA)
{
#if defined(TARVANE_HAVE_CUDA)
    if (onCuda()) {
        cudaDeviceProp properties;
        gpu::checkCuda(cudaGetDeviceProperties(&properties, devCUDA), sourceFile, lineTotalMemory);
        return properties.totalGlobalMem;
    }
#endif
    requireHostDevice(devCUDA, lineTotalMemory);
    return physicalMemoryBytes();
}

uint64_t getAvailableMemDeviceCUDA(int devCUDA)
{
    setDeviceCUDA(devCUDA);
#if defined(TARVANE_HAVE_CUDA)
    if (onCuda()) {
        size_t freeBytes = 0, totalBytes = 0;
        gpu::checkCuda(cudaMemGetInfo(&freeBytes, &totalBytes), sourceFile, lineMemoryInfo);
        return freeBytes;
    }
#endif
    return availableMemoryBytes();
}

int getCUDAcomputeCapabilityMajorVersion(int devCUDA)
{
#if defined(TARVANE_HAVE_CUDA)
    if (onCuda())
        return capabilityAttribute(devCUDA, cudaDevAttrComputeCapabilityMajor);
#endif
    return isHostDevice(devCUDA) ? hostCapabilityMajor : 0;
}

int getCUDAcomputeCapabilityMinorVersion(int devCUDA)
{
#if defined(TARVANE_HAVE_CUDA)
    if (onCuda())
        return capabilityAttribute(devCUDA, cudaDevAttrComputeCapabilityMinor);
#endif
    return isHostDevice(devCUDA) ? hostCapabilityMinor : 0;
}

void setDeviceCUDA(int devCUDA)
{
    gpu::setCurrentDevice(devCUDA, sourceFile, lineSetDevice);
}

void resetDeviceCUDA(int devCUDA)
{
    gpu::setCurrentDevice(devCUDA, sourceFile, lineResetSetDevice);
#if defined(TARVANE_HAVE_CUDA)
    if (onCuda()) {
        gpu::checkCuda(cudaDeviceReset(), sourceFile, lineReset);
        return;
    }
#endif
    // Host device memory belongs to the containers that allocated it and is released by them;
    // there is no process-wide device state to drop.
}

}  // extern "C"

namespace gpu {

deviceProperties deviceInfo(int device)
{
    deviceProperties p;
    char name[nameBytes + 1] = {};
    getNameDeviceCUDA(device, name);
    p.name = name;
    p.totalMemory = getMemDeviceCUDA(device);
    p.capabilityMajor = getCUDAcomputeCapabilityMajorVersion(device);
    p.capabilityMinor = getCUDAcomputeCapabilityMinorVersion(device);
    p.drivesDisplay = isDeviceCUDAusedByDisplay(device);
    return p;
}

std::uint64_t availableMemory(int device)
{
    return getAvailableMemDeviceCUDA(device);
}

}  // namespace gpu
