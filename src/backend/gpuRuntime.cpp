#include "backend/gpuRuntime.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>

#if defined(TARVANE_HAVE_CUDA)
#include <cuda_runtime_api.h>
#endif

namespace gpu {

namespace {

thread_local int threadCurrentDevice = 0;

// Host device arrays are aligned for vector loads and for FFTW's SIMD paths.
constexpr std::size_t hostAlignment = 64;

// Host "device" copies and fills of whole volumes go out over the pool in large chunks, as a
// kernel would; one core alone cannot saturate memory bandwidth.
constexpr std::size_t hostChunkBytes = std::size_t(1) << 20;

template <class ChunkOperation>
void forEachHostChunk(std::size_t bytes, ChunkOperation operation)
{
    if (bytes <= hostChunkBytes) {
        operation(0, bytes);
        return;
    }
    parallelFor((bytes + hostChunkBytes - 1) / hostChunkBytes, [=](std::uint64_t chunk) {
        const std::size_t begin = static_cast<std::size_t>(chunk) * hostChunkBytes;
        operation(begin, std::min(hostChunkBytes, bytes - begin));
    });
}

void hostCopy(void* to, const void* from, std::size_t bytes)
{
    forEachHostChunk(bytes, [=](std::size_t begin, std::size_t length) {
        std::memcpy(static_cast<char*>(to) + begin, static_cast<const char*>(from) + begin, length);
    });
}

backendKind detectDeviceListKind()
{
#if defined(TARVANE_HAVE_CUDA)
    int count = 0;
    if (cudaGetDeviceCount(&count) == cudaSuccess && count > 0)
        return backendKind::cuda;
    cudaGetLastError();  // a missing driver leaves a sticky error behind; clear it
#endif
    std::cout << "No CUDA GPU available: running on the CPU" << std::endl;
    return backendKind::host;
}

}  // namespace

backendKind deviceListKind()
{
    static const backendKind kind = detectDeviceListKind();
    return kind;
}

int deviceCount()
{
#if defined(TARVANE_HAVE_CUDA)
    if (deviceListKind() == backendKind::cuda) {
        int count = 0;
        checkCuda(cudaGetDeviceCount(&count), __FILE__, __LINE__);
        return count;
    }
#endif
    deviceListKind();
    return 1;
}

void setCurrentDevice(int device, const char* file, int line)
{
#if defined(TARVANE_HAVE_CUDA)
    if (deviceListKind() == backendKind::cuda) {
        checkCuda(cudaSetDevice(device), file, line);
        threadCurrentDevice = device;
        return;
    }
#endif
    if (device < 0 || device >= deviceCount())
        fatalRuntimeError("invalid device ordinal", file, line);
    threadCurrentDevice = device;
}

int currentDevice()
{
    return threadCurrentDevice;
}

backendKind currentBackend()
{
    return deviceListKind();
}

void fatalRuntimeError(const char* text, const char* file, int line)
{
    std::printf("%s in %s at line %d\n", text, file, line);
    std::fflush(stdout);
    std::exit(1);
}

#if defined(TARVANE_HAVE_CUDA)
void checkCuda(int cudaResult, const char* file, int line)
{
    if (cudaResult != cudaSuccess)
        fatalRuntimeError(cudaGetErrorString(static_cast<cudaError_t>(cudaResult)), file, line);
}
#endif

void* deviceMalloc(std::size_t bytes, const char* file, int line)
{
#if defined(TARVANE_HAVE_CUDA)
    if (currentBackend() == backendKind::cuda) {
        void* pointer = nullptr;
        checkCuda(cudaMalloc(&pointer, bytes), file, line);
        return pointer;
    }
#endif
    const std::size_t rounded = (bytes + hostAlignment - 1) / hostAlignment * hostAlignment;
    void* pointer = std::aligned_alloc(hostAlignment, rounded == 0 ? hostAlignment : rounded);
    if (pointer == nullptr)
        fatalRuntimeError("out of memory", file, line);
    return pointer;
}

void deviceFree(void* pointer, const char* file, int line)
{
    if (pointer == nullptr)
        return;
#if defined(TARVANE_HAVE_CUDA)
    if (currentBackend() == backendKind::cuda) {
        checkCuda(cudaFree(pointer), file, line);
        return;
    }
#endif
    (void)file;
    (void)line;
    std::free(pointer);
}

void deviceMemsetZero(void* pointer, std::size_t bytes, const char* file, int line)
{
#if defined(TARVANE_HAVE_CUDA)
    if (currentBackend() == backendKind::cuda) {
        checkCuda(cudaMemset(pointer, 0, bytes), file, line);
        return;
    }
#endif
    (void)file;
    (void)line;
    forEachHostChunk(bytes, [=](std::size_t begin, std::size_t length) {
        std::memset(static_cast<char*>(pointer) + begin, 0, length);
    });
}

namespace {

enum class copyDirection { hostToDevice, deviceToHost, deviceToDevice };

// The three copies differ only in the direction the CUDA runtime is told; on the host backend
// they are all the same chunked memcpy.
void copyBytes(void* to, const void* from, std::size_t bytes, copyDirection direction, const char* file, int line)
{
#if defined(TARVANE_HAVE_CUDA)
    if (currentBackend() == backendKind::cuda) {
        const cudaMemcpyKind kind = direction == copyDirection::hostToDevice   ? cudaMemcpyHostToDevice
                                    : direction == copyDirection::deviceToHost ? cudaMemcpyDeviceToHost
                                                                               : cudaMemcpyDeviceToDevice;
        checkCuda(cudaMemcpy(to, from, bytes, kind), file, line);
        return;
    }
#endif
    (void)direction;
    (void)file;
    (void)line;
    hostCopy(to, from, bytes);
}

}  // namespace

void copyHostToDevice(void* device, const void* host, std::size_t bytes, const char* file, int line)
{
    copyBytes(device, host, bytes, copyDirection::hostToDevice, file, line);
}

void copyDeviceToHost(void* host, const void* device, std::size_t bytes, const char* file, int line)
{
    copyBytes(host, device, bytes, copyDirection::deviceToHost, file, line);
}

void copyDeviceToDevice(void* to, const void* from, std::size_t bytes, const char* file, int line)
{
    copyBytes(to, from, bytes, copyDirection::deviceToDevice, file, line);
}

}  // namespace gpu
