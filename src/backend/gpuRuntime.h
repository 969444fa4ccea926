// The GPU runtime layer: one interface over two backends.
//
// A "device" is either a CUDA GPU or, when the machine has no usable one (or the build has no
// CUDA), the host CPU. The device list holds the CUDA GPUs when at least one of them is usable,
// otherwise one host device. Every host thread has a current device (as the CUDA runtime keeps
// one per thread) and a current backend: the device list's, unless the thread asked for the
// host with scopedBackend. Kernels go through the dispatch of dispatch.h, which runs them on the
// calling thread's current backend.
//
// Device arrays on the host backend are aligned host allocations; copies are memcpy.
// Runtime failures throw tarvane::error with status 1 and the line "<text> in <file> at line <line>"
// and leave no error behind in the runtime: the next call starts clean. Releases never throw.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "backend/hostThreads.h"
#include "vxs_thread_count.h"

// Host/device functions; TARVANE_SIMD asks the host compiler to vectorise the loop it precedes
// (across its iterations, not an enclosing loop's).
#if defined(__CUDACC__)
#define TARVANE_HOST_DEVICE __host__ __device__
#define TARVANE_SIMD
#else
#define TARVANE_HOST_DEVICE
#define TARVANE_SIMD _Pragma("omp simd")
#endif

namespace gpu {

enum class backendKind { host, cuda };

// Kind of every device in the list: CUDA when at least one CUDA GPU is usable (it drives no
// display and the build carries code for its compute capability), else host. Decided once, on
// first use, and announced with one line when it is the host.
backendKind deviceListKind();

// Number of devices in the list (at least 1).
int deviceCount();

// What the pipeline asks about one device of the list.
struct deviceProperties {
    std::string name;
    std::uint64_t totalMemory = 0;  // bytes
    int capabilityMajor = 0;
    int capabilityMinor = 0;
    bool drivesDisplay = false;
    // The build carries code that runs on this device's compute capability.
    bool codeBuilt = false;
};
deviceProperties deviceInfo(int device);
// Makes device current and returns the bytes an allocation on it can get now.
std::uint64_t availableMemory(int device);

// The calling thread's current device (0 until the thread selects one) and backend.
void setCurrentDevice(int device, const char* file, int line);
int currentDevice();
backendKind currentBackend();

// Puts the calling thread on a backend until destroyed: the host is always available, CUDA only
// when the device list is CUDA (otherwise the thread stays on the host). Arrays must be freed
// under the backend that allocated them.
class scopedBackend {
public:
    explicit scopedBackend(backendKind kind);
    ~scopedBackend();
    scopedBackend(const scopedBackend&) = delete;
    scopedBackend& operator=(const scopedBackend&) = delete;

private:
    int previous;
};

// Device memory is held by gpu::deviceArray (deviceArray.h); these work on it.
// Kernels, transforms and device-to-device copies may still run on a GPU when their call returns;
// synchronizeDevice returns when all work of the calling thread's current device has finished
// (copies to or from the host wait by themselves).
void synchronizeDevice(const char* file, int line);
void deviceMemsetZero(void* pointer, std::size_t bytes, const char* file, int line);
void copyHostToDevice(void* device, const void* host, std::size_t bytes, const char* file, int line);
void copyDeviceToHost(void* host, const void* device, std::size_t bytes, const char* file, int line);
void copyDeviceToDevice(void* to, const void* from, std::size_t bytes, const char* file, int line);

// Throws tarvane::error(status::failure, "ERROR: <text> in <file> at line <line>").
[[noreturn]] void fatalRuntimeError(const char* text, const char* file, int line);

// Runs body(i) for i in [0, n) on the process's host threads (hostThreads.h), in runs of
// consecutive indices, a few per thread, so that short bodies do not contend for the next index.
// Host-only loops go through this; never start threads per call.
template <class Body>
void parallelFor(std::uint64_t n, Body body)
{
    const std::uint64_t runs = std::min<std::uint64_t>(n, 4 * std::uint64_t(vxsProcessThreadCount()));
    runOnHostThreads(static_cast<std::int64_t>(runs), [&body, n, runs](std::int64_t r) {
        const std::uint64_t end = n / runs * (r + 1) + std::min<std::uint64_t>(r + 1, n % runs);
        for (std::uint64_t i = n / runs * r + std::min<std::uint64_t>(r, n % runs); i < end; ++i)
            body(i);
    });
}

}  // namespace gpu
