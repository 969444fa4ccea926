// How much host memory this process can still get: the least of what the machine has available,
// what the address-space limit (RLIMIT_AS) leaves and what the cgroup memory limit leaves. Cluster
// jobs run under the last two; sizing against the machine alone would overshoot them.
#pragma once

#include <cstdint>
#include <string>

namespace hostMemory {

// Each source in bytes; a source that sets no limit (or cannot be read) reports UINT64_MAX.
struct sources {
    std::uint64_t machineAvailable = UINT64_MAX;  // MemAvailable (reclaimable caches count as free)
    std::uint64_t addressSpaceLeft = UINT64_MAX;  // RLIMIT_AS minus the current address space
    std::uint64_t cgroupLeft = UINT64_MAX;        // cgroup v2 memory.max (or v1 limit) minus usage
};

sources readSources();

// The least of the sources.
std::uint64_t usableBytes();

// Throws tarvane::error "ERROR: not enough memory: <what> needed N bytes, available M bytes" (status
// tarvane::status::notEnoughMemory) when bytes exceed usableBytes().
void require(const std::string& what, std::uint64_t bytes);

}  // namespace hostMemory
