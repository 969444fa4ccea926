// The devices' claims of blocks, and a device that runs out of memory for its blocks: fake devices
// whose allocations fail for blocks longer than they hold, served one after another.
#include "pipeline/blockClaims.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "plan/blockPartition.h"

namespace {

struct fakeDevice {
    std::int64_t length;        // its block length at the start
    std::int64_t holds;         // the longest block its allocations succeed for
    bool failsPerBlock = false; // its blocks fail while being prepared, not its setup
};

struct outcome {
    std::vector<int> deconvolved;         // per plane, how often a block stitched it
    std::vector<std::string> warnings;
    std::vector<std::vector<std::int64_t>> lengths;  // per device, the lengths it set up
};

// The devices work one after another on an axis of axisLength planes with the given overlap and
// no guard; every claim's data must lie within the block that deconvolves it.
outcome work(std::int64_t axisLength, std::int64_t overlap, const std::vector<fakeDevice>& devices)
{
    outcome o;
    o.deconvolved.assign(static_cast<std::size_t>(axisLength), 0);
    blockClaims claims(axisLength, overlap);
    blockPartition partition;
    partition.overlap = overlap;
    for (std::size_t g = 0; g < devices.size(); ++g) {
        const fakeDevice& f = devices[g];
        o.lengths.emplace_back();
        std::int64_t length = 0;
        deviceShare share;
        share.axisLength = axisLength;
        share.chunk = [&](std::int64_t l) { return partition.chunk(axisLength, l); };
        share.setUp = [&](std::int64_t l) {
            length = l;
            o.lengths.back().push_back(l);
            return f.failsPerBlock || l <= f.holds ? deviceStep::done : deviceStep::outOfMemory;
        };
        share.claim = [&](std::int64_t chunk, zSlab& claim) { return claims.next(chunk, claim); };
        share.giveBack = [&](const zSlab& claim) { claims.giveBack(claim); };
        share.deconvolve = [&](const zSlab& claim) {
            if (f.failsPerBlock && length > f.holds)
                return deviceStep::outOfMemory;
            EXPECT_LE(claim.numPlanes(), length) << "device " << g;
            EXPECT_EQ(claim.zStart - claim.lowerBound, claim.blockOffset);
            EXPECT_EQ(claim.upperBound - claim.zNext + 1, claim.blockOffset) << "overlap on both sides";
            EXPECT_EQ(claim.blockOffset, length < axisLength ? overlap : 0);
            for (std::int64_t p = claim.zStart; p < claim.zNext; ++p)
                ++o.deconvolved[static_cast<std::size_t>(p)];
            return deviceStep::done;
        };
        share.warn = [&](const std::string& text) { o.warnings.push_back(text); };
        workDeviceShare(f.length, "device " + std::to_string(g), share);
    }
    return o;
}

TEST(BlockClaims, DeviceOutOfMemoryRetriesShorterOnceThenLeavesItsShare)
{
    const struct {
        const char* what;
        std::int64_t axisLength;
        std::vector<fakeDevice> devices;
        bool complete;
        std::vector<std::vector<std::int64_t>> lengths;
        std::size_t warnings;
    } cases[] = {
        {"fits", 100, {{64, 64}}, true, {{64}}, 0},
        {"whole axis fits", 100, {{100, 100}}, true, {{100}}, 0},
        {"retry at half the length holds", 100, {{64, 40}}, true, {{64, 32}}, 0},
        {"whole axis retried cut", 100, {{100, 60}}, true, {{100, 48}}, 0},
        {"blocks fail, the retry holds", 100, {{64, 40, true}}, true, {{64, 32}}, 0},
        {"gives up, another device finishes", 100, {{64, 10, true}, {64, 64}}, true, {{64, 32}, {64}}, 1},
        {"gives up alone: planes left", 100, {{64, 10}}, false, {{64, 32}}, 1},
        {"the retry fails too", 100, {{40, 10}}, false, {{40, 18}}, 1},
        {"the retry leaves no planes to claim", 100, {{24, 10}}, false, {{24}}, 1},
    };
    for (const auto& c : cases) {
        const outcome o = work(c.axisLength, 8, c.devices);
        bool complete = true;
        for (std::size_t p = 0; p < o.deconvolved.size(); ++p) {
            EXPECT_LE(o.deconvolved[p], 1) << c.what << ": plane " << p << " stitched twice";
            complete = complete && o.deconvolved[p] == 1;
        }
        EXPECT_EQ(complete, c.complete) << c.what;
        EXPECT_EQ(o.lengths, c.lengths) << c.what;
        EXPECT_EQ(o.warnings.size(), c.warnings) << c.what;
        for (const std::string& text : o.warnings)
            EXPECT_EQ(text.rfind("device ", 0), 0u) << text;
    }
}

}  // namespace
