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

}  // namespace gpu
