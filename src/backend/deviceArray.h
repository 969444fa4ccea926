// The one owner of device memory: a run of elements on the device (and backend) that was current
// for the calling thread when it was made, released by that backend on that device when the
// owner goes, on every way out, without ever throwing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace gpu {

class deviceBackend;

// The untyped core of deviceArray: bytes, not elements.
class deviceAllocation {
public:
    deviceAllocation() = default;
    // Allocation failures throw: not enough memory (status 9) when the device has too little, the
    // runtime error line for anything else. file and line name the caller in that line.
    deviceAllocation(std::size_t bytes, const char* file, int line);
    // Releases the memory; a failure to release becomes one "WARNING: " line, never an exception.
    ~deviceAllocation();
    deviceAllocation(deviceAllocation&& other) noexcept { *this = std::move(other); }
    deviceAllocation& operator=(deviceAllocation&& other) noexcept;
    deviceAllocation(const deviceAllocation&) = delete;
    deviceAllocation& operator=(const deviceAllocation&) = delete;

    void* get() const { return pointer; }
    // Releases the memory now; the allocation is empty afterwards.
    void reset() noexcept;

private:
    void* pointer = nullptr;
    const deviceBackend* owner = nullptr;
    int device = 0;
};

template <class T>
class deviceArray {
public:
    // Empty: no memory, data() null.
    deviceArray() = default;
    // n elements, uninitialised.
    deviceArray(std::uint64_t n, const char* file, int line) : memory(bytesOf(n), file, line), count(n) {}
    deviceArray(deviceArray&& other) noexcept : memory(std::move(other.memory)), count(std::exchange(other.count, 0)) {}
    deviceArray& operator=(deviceArray&& other) noexcept
    {
        memory = std::move(other.memory);
        count = std::exchange(other.count, 0);
        return *this;
    }

    T* data() const { return static_cast<T*>(memory.get()); }
    std::uint64_t size() const { return count; }
    // Releases the memory now; the array is empty afterwards.
    void reset() noexcept
    {
        memory.reset();
        count = 0;
    }

private:
    deviceAllocation memory;
    std::uint64_t count = 0;

    static std::size_t bytesOf(std::uint64_t n);
};

// Device arrays (of both backends) allocated and not yet released in this process: 0 whenever
// every owner has gone, so tests check it to find memory left behind on some way out.
std::int64_t liveDeviceAllocations();

// Sizes past what an address can count are refused as not enough memory.
[[noreturn]] void refuseDeviceArraySize();

template <class T>
std::size_t deviceArray<T>::bytesOf(std::uint64_t n)
{
    if (n > SIZE_MAX / sizeof(T))
        refuseDeviceArraySize();
    return static_cast<std::size_t>(n) * sizeof(T);
}

}  // namespace gpu
