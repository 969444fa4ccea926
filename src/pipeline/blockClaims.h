// The blocks the devices' workers claim along the partition axis, and what a device does when a
// block cannot have the device memory it needs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "plan/zSlabPartition.h"

// The planes of an axis still to be claimed: first those of blocks a device gave back, then the
// next ones along the axis. Callers serialise the calls.
class blockClaims {
public:
    blockClaims(std::int64_t axisLength, std::int64_t overlap);
    // The next block claiming at most chunk planes (chunk > 0, the whole axis when chunk is its
    // length); false when no plane is left that such a block may claim. A block of the whole axis
    // has no overlap, so it takes only a given-back whole axis.
    bool next(std::int64_t chunk, zSlab& claim);
    // The claimed planes of claim, undone, for the next block to claim.
    void giveBack(const zSlab& claim);

private:
    std::int64_t axisLength, overlap, offset = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> returned;  // [first, end) given back
};

// What a step of a device came to; failed: the step cannot be done on the device (nor a block the
// views moved into on another), its claim stays undone and the device stops.
enum class deviceStep { done, outOfMemory, failed };

// One device's share of the blocks, its steps given by the scheduler: setUp(length) prepares the
// device for blocks of length planes; claim and giveBack go to the
// shared claims; deconvolve does one claimed block. A block the device cannot allocate goes back
// to the claims and the device retries with half its length (FFT-friendly, so cut) once; when that
// fails too, or leaves no planes to claim, it gives up its share with a "WARNING: " line and the
// other devices finish its blocks (or the run ends with planes undone).
struct deviceShare {
    std::int64_t axisLength = 0;
    std::function<std::int64_t(std::int64_t length)> chunk;  // planes a block of length claims
    std::function<deviceStep(std::int64_t length)> setUp;
    std::function<bool(std::int64_t chunk, zSlab& claim)> claim;
    std::function<void(const zSlab& claim)> giveBack;
    std::function<deviceStep(const zSlab& claim)> deconvolve;
    std::function<void(const std::string& text)> warn;  // a warning, without "WARNING: "
};
void workDeviceShare(std::int64_t length, const std::string& device, const deviceShare& share);
