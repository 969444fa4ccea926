/*
 * Cuts an axis into blocks on demand and drives one device through them until none is left for it.
 * The worker loop reaches the claims only through the callbacks in share, so planes it returns
 * after running out of memory can be recut by its own retry or by another worker. Nothing here
 * locks.
 */
#include "pipeline/blockClaims.h"

#include <algorithm>

#include "plan/blockPartition.h"

blockClaims::blockClaims(std::int64_t axisLength, std::int64_t overlap) : axisLength(axisLength), overlap(overlap) {}

bool blockClaims::next(std::int64_t chunk, zSlab& claim)
{
    const bool wholeAxis = chunk >= axisLength;
    for (auto r = returned.begin(); r != returned.end(); ++r) {
        const auto [first, end] = *r;
        if (wholeAxis && (first != 0 || end != axisLength))
            continue;
        // first and end are copies, so they outlive the erase; the loop returns before using the
        // invalidated iterator again.
        returned.erase(r);
        claim = cutBlockAt(first, axisLength, chunk, overlap);
        if (claim.zNext < end)
            returned.emplace_back(claim.zNext, end);
        // A block of a given-back run ends where the run does; its data reaches overlap beyond.
        claim.upperBound -= claim.zNext - std::min(claim.zNext, end);
        // Has to follow the upperBound adjustment, which needs the uncut zNext: with zNext 64 and
        // end 50, upperBound drops by 14 first.
        claim.zNext = std::min(claim.zNext, end);
        return true;
    }
    if (offset >= axisLength || (wholeAxis && offset > 0))
        return false;
    claim = cutBlockAt(offset, axisLength, chunk, overlap);
    offset = claim.zNext;
    return true;
}

void blockClaims::giveBack(const zSlab& claim)
{
    returned.emplace_back(claim.zStart, claim.zNext);
}

void workDeviceShare(std::int64_t length, const std::string& device, const deviceShare& share)
{
    for (bool retried = false;; retried = true) {
        const std::int64_t chunk = share.chunk(length);
        // A length that leaves no planes to claim skips setUp and counts as out of memory.
        const deviceStep setUp = chunk <= 0 ? deviceStep::outOfMemory : share.setUp(length);
        if (setUp == deviceStep::failed)
            return;
        bool outOfMemory = setUp == deviceStep::outOfMemory;
        zSlab claim;
        while (!outOfMemory && share.claim(chunk, claim)) {
            const deviceStep outcome = share.deconvolve(claim);
            if (outcome == deviceStep::failed)
                return;
            if (outcome == deviceStep::outOfMemory) {
                share.giveBack(claim);
                outOfMemory = true;
            }
        }
        if (!outOfMemory)
            return;
        if (retried) {
            share.warn(device + " gives up its share of the blocks: not enough memory for a block of " +
                       std::to_string(length) + " planes");
            return;
        }
        // Length 200 halves to 100 and rounds down to 96; the cap keeps a retry shorter than the
        // axis.
        length = std::min<std::int64_t>(floorToGoodFFTsize(static_cast<std::uint32_t>(std::max<std::int64_t>(length / 2, 1))),
                                         share.axisLength - 1);
    }
}
