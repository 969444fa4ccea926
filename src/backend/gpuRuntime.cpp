#include "backend/gpuRuntime.h"

#include "backend/hostMemory.h"

#include "backend/deviceArray.h"
#include "backend/deviceBackend.h"
#include "backend/error.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <utility>

namespace gpu {

namespace {

thread_local int threadCurrentDevice = 0;
// -1: the device list's backend; otherwise the backendKind a scopedBackend put the thread on.
thread_local int threadBackendOverride = -1;

// Host device arrays are aligned for vector loads and for FFTW's SIMD paths.
constexpr std::size_t hostAlignment = 64;

// Host "device" copies and fills of whole volumes go out over the pool in large chunks, as a
// kernel would; one core alone cannot saturate memory bandwidth.
constexpr std::size_t hostChunkBytes = std::size_t(1) << 20;

// The host device reports the lowest capability the CUDA build targets: discovery counts it as
// usable like any supported GPU.
constexpr int hostCapabilityMajor = 7;
constexpr int hostCapabilityMinor = 5;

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

}  // namespace

std::string hostCpuModel()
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

namespace {

std::uint64_t pagesToBytes(long pages)
{
    const long pageSize = sysconf(_SC_PAGESIZE);
    return pages > 0 && pageSize > 0 ? std::uint64_t(pages) * std::uint64_t(pageSize) : 0;
}

// The host as the one device of the list: it never drives a display, is named after the CPU
// model and the threads the kernels run on, and its memory is the physical memory (total) and
// what this process can still get (the machine's available memory, bounded by the address-space
// and cgroup limits of a cluster job), so that blocks are sized to fit next to everything the run
// already holds.
class hostDeviceBackend final : public deviceBackend {
public:
    backendKind kind() const override { return backendKind::host; }
    int deviceCount() const override { return 1; }

    deviceProperties properties(int device, const char* file, int line) const override
    {
        requireDevice(device, file, line);
        deviceProperties p;
        p.name = "CPU " + hostCpuModel() + " (" + std::to_string(vxsProcessThreadCount()) + " threads)";
        p.totalMemory = pagesToBytes(sysconf(_SC_PHYS_PAGES));
        p.capabilityMajor = hostCapabilityMajor;
        p.capabilityMinor = hostCapabilityMinor;
        p.codeBuilt = true;
        return p;
    }
    void select(int device, const char* file, int line) const override { requireDevice(device, file, line); }
    std::uint64_t freeMemory(const char*, int) const override { return hostMemory::usableBytes(); }
    // Host device memory belongs to the containers that allocated it and is released by them;
    // there is no process-wide device state to drop.
    void reset(const char*, int) const override {}

    void* allocate(std::size_t bytes, const char*, int) const override
    {
        const std::size_t rounded = (bytes + hostAlignment - 1) / hostAlignment * hostAlignment;
        void* pointer = std::aligned_alloc(hostAlignment, rounded == 0 ? hostAlignment : rounded);
        if (pointer == nullptr)
            tarvane::throwNotEnoughMemory("device array", bytes);
        return pointer;
    }
    const char* release(void* pointer, int) const noexcept override
    {
        std::free(pointer);
        return nullptr;
    }
    // Host work is done when its call returns.
    void synchronize(const char*, int) const override {}
    void zero(void* pointer, std::size_t bytes, const char*, int) const override
    {
        forEachHostChunk(bytes, [=](std::size_t begin, std::size_t length) {
            std::memset(static_cast<char*>(pointer) + begin, 0, length);
        });
    }
    // The three directions are the same chunked memcpy.
    void copy(void* to, const void* from, std::size_t bytes, copyDirection, const char*, int) const override
    {
        forEachHostChunk(bytes, [=](std::size_t begin, std::size_t length) {
            std::memcpy(static_cast<char*>(to) + begin, static_cast<const char*>(from) + begin, length);
        });
    }
    std::unique_ptr<fftTransform> makeFft(const std::uint32_t dims[3], fftPlanningRigor rigor) const override
    {
        return makeFftwTransform(dims, rigor);
    }
    // FFTW's plans need no work area of a size worth counting beside the plan's scratch.
    std::uint64_t fftWorkAreaBytes(const std::uint32_t*) const override { return 0; }

private:
    void requireDevice(int device, const char* file, int line) const
    {
        if (device < 0 || device >= deviceCount())
            fatalRuntimeError("invalid device ordinal", file, line);
    }
};

// The backend is chosen here, once per process.
const deviceBackend& chooseListBackend()
{
#if defined(TARVANE_HAVE_CUDA)
    if (const deviceBackend* cuda = usableCudaBackend())
        return *cuda;
#endif
    std::cout << "No CUDA GPU available: running on the CPU" << std::endl;
    return hostBackend();
}

const deviceBackend& listBackend()
{
    static const deviceBackend& backend = chooseListBackend();
    return backend;
}

}  // namespace

const deviceBackend& hostBackend()
{
    static const hostDeviceBackend backend;
    return backend;
}

const deviceBackend& threadBackend()
{
    if (threadBackendOverride == int(backendKind::host))
        return hostBackend();
    return listBackend();
}

backendKind deviceListKind()
{
    return listBackend().kind();
}

int deviceCount()
{
    return listBackend().deviceCount();
}

scopedBackend::scopedBackend(backendKind kind) : previous(threadBackendOverride)
{
    threadBackendOverride = int(kind);
}

scopedBackend::~scopedBackend()
{
    threadBackendOverride = previous;
}

void setCurrentDevice(int device, const char* file, int line)
{
    threadBackend().select(device, file, line);
    threadCurrentDevice = device;
}

int currentDevice()
{
    return threadCurrentDevice;
}

backendKind currentBackend()
{
    return threadBackend().kind();
}

void fatalRuntimeError(const char* text, const char* file, int line)
{
    throw tarvane::error(tarvane::status::failure, std::string(text) + " in " + file + " at line " + std::to_string(line));
}

namespace {

std::atomic<std::int64_t> liveAllocations{0};

}  // namespace

deviceAllocation::deviceAllocation(std::size_t bytes, const char* file, int line)
    : owner(&threadBackend()), device(threadCurrentDevice)
{
    pointer = owner->allocate(bytes, file, line);
    ++liveAllocations;
}

deviceAllocation::~deviceAllocation()
{
    reset();
}

deviceAllocation& deviceAllocation::operator=(deviceAllocation&& other) noexcept
{
    if (this != &other) {
        reset();
        pointer = std::exchange(other.pointer, nullptr);
        owner = std::exchange(other.owner, nullptr);
        device = other.device;
    }
    return *this;
}

// A release that fails leaves the memory to the device's reset at the end of the process; the run
// itself has its results already, so it goes on after saying so.
void deviceAllocation::reset() noexcept
{
    if (pointer == nullptr)
        return;
    if (const char* failure = owner->release(pointer, device))
        tarvane::warn(tarvane::textOf("device memory could not be released: ", failure));
    pointer = nullptr;
    --liveAllocations;
}

std::int64_t liveDeviceAllocations()
{
    return liveAllocations.load();
}

void refuseDeviceArraySize()
{
    tarvane::throwNotEnoughMemory("device array", UINT64_MAX);
}

void synchronizeDevice(const char* file, int line)
{
    threadBackend().synchronize(file, line);
}

void deviceMemsetZero(void* pointer, std::size_t bytes, const char* file, int line)
{
    threadBackend().zero(pointer, bytes, file, line);
}

void copyHostToDevice(void* device, const void* host, std::size_t bytes, const char* file, int line)
{
    threadBackend().copy(device, host, bytes, copyDirection::hostToDevice, file, line);
}

void copyDeviceToHost(void* host, const void* device, std::size_t bytes, const char* file, int line)
{
    threadBackend().copy(host, device, bytes, copyDirection::deviceToHost, file, line);
}

void copyDeviceToDevice(void* to, const void* from, std::size_t bytes, const char* file, int line)
{
    threadBackend().copy(to, from, bytes, copyDirection::deviceToDevice, file, line);
}

}  // namespace gpu
