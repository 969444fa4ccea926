#include "backend/cudaArchitectures.h"
#include "backend/deviceArray.h"
#include "backend/error.h"

#include <gtest/gtest.h>

#include "backendTest.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

// One way of holding device arrays, and how many of its arrays are still held at its end.
struct ownershipCase {
    const char* name;
    std::function<std::int64_t(std::vector<gpu::deviceArray<float>>&)> steps;
};

const ownershipCase ownershipCases[] = {
    {"empty", [](auto& held) {
         held.emplace_back();
         return held.back().data() == nullptr && held.back().size() == 0 ? 0 : -1;
     }},
    {"allocated", [](auto& held) {
         held.emplace_back(7, __FILE__, __LINE__);
         return held.back().size() == 7 && held.back().data() != nullptr ? 1 : -1;
     }},
    {"movedFrom", [](auto& held) {
         gpu::deviceArray<float> a(5, __FILE__, __LINE__);
         float* const data = a.data();
         held.push_back(std::move(a));
         return a.data() == nullptr && a.size() == 0 && held.back().data() == data ? 1 : -1;
     }},
    {"assignedOver", [](auto& held) {
         held.emplace_back(3, __FILE__, __LINE__);
         held.back() = gpu::deviceArray<float>(4, __FILE__, __LINE__);
         return held.back().size() == 4 ? 1 : -1;
     }},
    {"reset", [](auto& held) {
         held.emplace_back(3, __FILE__, __LINE__);
         held.back().reset();
         held.back().reset();
         return held.back().data() == nullptr ? 0 : -1;
     }},
    {"manyThenSome", [](auto& held) {
         for (int k = 0; k < 6; ++k)
             held.emplace_back(k + 1, __FILE__, __LINE__);
         held.erase(held.begin(), held.begin() + 4);
         return 2;
     }},
};

class DeviceArrayOwnership : public backendTest {};

}  // namespace

TARVANE_INSTANTIATE_PER_BACKEND(DeviceArrayOwnership);

// Every array is released exactly once, whatever happens to its owner: the tally of arrays held
// counts what the steps keep, and nothing once they are gone.
TEST_P(DeviceArrayOwnership, ReleasesEveryArrayOnce)
{
    const std::int64_t before = gpu::liveDeviceAllocations();
    for (const ownershipCase& c : ownershipCases) {
        {
            std::vector<gpu::deviceArray<float>> held;
            const std::int64_t kept = c.steps(held);
            ASSERT_GE(kept, 0) << c.name;
            EXPECT_EQ(gpu::liveDeviceAllocations() - before, kept) << c.name;
        }
        EXPECT_EQ(gpu::liveDeviceAllocations(), before) << c.name;
    }
}

#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's allocator aborts on its own instead
// An allocation that fails holds nothing and is reported as not enough memory; sizes past what an
// address can count never reach the allocator.
TEST(DeviceArrayFailures, HoldNothing)
{
    gpu::scopedBackend host(gpu::backendKind::host);
    const std::int64_t before = gpu::liveDeviceAllocations();
    for (const std::uint64_t n : {std::uint64_t(1) << 60, ~std::uint64_t(0) / 2}) {
        try {
            const gpu::deviceArray<float> huge(n, __FILE__, __LINE__);
            ADD_FAILURE() << n << " floats were allocated";
        } catch (const tarvane::error& e) {
            EXPECT_EQ(e.status(), tarvane::status::notEnoughMemory) << n;
            EXPECT_EQ(std::string(e.what()).rfind("ERROR: not enough memory: device array needed ", 0), 0u) << e.what();
        }
        EXPECT_EQ(gpu::liveDeviceAllocations(), before) << n;
    }
}
#endif

namespace {

struct architectureCase {
    const char* built;
    int major, minor;
    bool runs;
};

// What CMake's architecture lists compile, against the GPUs that run it (machine code within its
// major version from its minor on, intermediate code on every later capability).
const architectureCase architectureCases[] = {
    {"75,80,90", 7, 5, true},          // machine code of its own
    {"75,80,90", 8, 6, true},          // machine code of 8.0 runs on 8.6
    {"75,80,90", 12, 0, true},         // intermediate code of 9.0 compiled by the driver
    {"75,80,90", 6, 1, false},         // older than everything built
    {"75,80,90", 7, 0, false},         // same major, lower minor
    {"75-real,80-real", 8, 9, true},   // machine code of 8.0 on 8.9
    {"75-real,80-real", 9, 0, false},  // machine code only: no newer major
    {"90-virtual", 8, 6, false},       // intermediate code does not run below its capability
    {"90-virtual", 10, 0, true},
    {"86-real", 8, 0, false},          // machine code of 8.6 does not run on 8.0
    {"90a", 9, 0, true},               // architecture-specific code runs only on its own
    {"90a", 10, 0, false},
    {"all", 3, 0, true},               // the keywords build for every GPU
    {"native", 12, 1, true},
    {"", 8, 0, false},
};

}  // namespace

TEST(CudaArchitectures, TellWhichGPUsRunTheBuild)
{
    for (const architectureCase& c : architectureCases)
        EXPECT_EQ(gpu::capabilityBuilt(c.major, c.minor, c.built), c.runs)
            << "built for \"" << c.built << "\", GPU " << c.major << "." << c.minor;
}
