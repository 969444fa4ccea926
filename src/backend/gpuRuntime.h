// The GPU runtime layer: one interface over two backends.
//
// A "device" is either a CUDA GPU or, when the machine has none (or the build has no CUDA),
// the host CPU. The device list holds the usable CUDA GPUs when there are any, otherwise one
// host device. Every host thread has a current device (as the CUDA runtime keeps one per
// thread); each primitive asks the kind of the calling thread's current device and either
// launches a CUDA kernel or runs the same kernel body in a parallel loop on all cores.
//
// Device arrays on the host backend are aligned host allocations; copies are memcpy.
// Failures are fatal, as on a GPU: "%s in %s at line %d\n" and exit status 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#if defined(__CUDACC__)
#define TARVANE_HOST_DEVICE __host__ __device__
#else
#define TARVANE_HOST_DEVICE
#endif

namespace gpu {

enum class backendKind { host, cuda };

// Kind of every device in the list: CUDA when at least one CUDA GPU is usable, else host.
// Decided once, on first use, and announced with one line when it is the host.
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
};
deviceProperties deviceInfo(int device);
// Makes device current and returns the bytes an allocation on it can get now.
std::uint64_t availableMemory(int device);

// The calling thread's current device (0 until the thread selects one) and its kind.
void setCurrentDevice(int device, const char* file, int line);
int currentDevice();
backendKind currentBackend();

// Device memory of the calling thread's current device. deviceMalloc never returns null: a
// failure (out of memory included) is fatal. deviceFree ignores null.
void* deviceMalloc(std::size_t bytes, const char* file, int line);
void deviceFree(void* pointer, const char* file, int line);
void deviceMemsetZero(void* pointer, std::size_t bytes, const char* file, int line);
void copyHostToDevice(void* device, const void* host, std::size_t bytes, const char* file, int line);
void copyDeviceToHost(void* host, const void* device, std::size_t bytes, const char* file, int line);
void copyDeviceToDevice(void* to, const void* from, std::size_t bytes, const char* file, int line);

// Prints "<text> in <file> at line <line>" and ends the process with status 1.
[[noreturn]] void fatalRuntimeError(const char* text, const char* file, int line);

#if defined(TARVANE_HAVE_CUDA)
// Checks a CUDA runtime result (cudaError_t passed as int) the fatal way.
void checkCuda(int cudaResult, const char* file, int line);
#endif

// Runs body(i) for i in [0, n) on all cores of the shared OpenMP pool. Kernel bodies on the host
// backend go through this; never start threads per call.
template <class Body>
void parallelFor(std::uint64_t n, Body body)
{
    const std::int64_t count = static_cast<std::int64_t>(n);
#pragma omp parallel for schedule(static)
    for (std::int64_t i = 0; i < count; ++i)
        body(static_cast<std::uint64_t>(i));
}

// Runs body(i) for i in [0, n) where each body is a few arithmetic operations on one element
// (the element-wise kernels). Small runs stay on the calling thread, where starting the pool
// would cost more than the work; larger ones go out in contiguous chunks, handed out
// dynamically so a core that another process holds does not stall the whole call, and the inner
// loop stays simple enough to vectorise.
template <class Body>
void parallelForElements(std::uint64_t n, Body body)
{
    constexpr std::uint64_t chunk = std::uint64_t(1) << 15;
    if (n <= chunk) {
        for (std::uint64_t i = 0; i < n; ++i)
            body(i);
        return;
    }
    const std::int64_t chunks = static_cast<std::int64_t>((n + chunk - 1) / chunk);
#pragma omp parallel for schedule(dynamic, 1)
    for (std::int64_t c = 0; c < chunks; ++c) {
        const std::uint64_t begin = static_cast<std::uint64_t>(c) * chunk;
        const std::uint64_t end = begin + chunk < n ? begin + chunk : n;
        for (std::uint64_t i = begin; i < end; ++i)
            body(i);
    }
}

}  // namespace gpu
