#include "backend/standardCUDAfunctions.h"

#include "backend/error.h"
#include "backend/gpuRuntime.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace {

struct exported {
    const char* name;
    void* address;
};

const exported utilities[] = {
    {"getNumDevicesCUDA", reinterpret_cast<void*>(&getNumDevicesCUDA)},
    {"getNameDeviceCUDA", reinterpret_cast<void*>(&getNameDeviceCUDA)},
    {"isDeviceCUDAusedByDisplay", reinterpret_cast<void*>(&isDeviceCUDAusedByDisplay)},
    {"getMemDeviceCUDA", reinterpret_cast<void*>(&getMemDeviceCUDA)},
    {"getAvailableMemDeviceCUDA", reinterpret_cast<void*>(&getAvailableMemDeviceCUDA)},
    {"getCUDAcomputeCapabilityMajorVersion", reinterpret_cast<void*>(&getCUDAcomputeCapabilityMajorVersion)},
    {"getCUDAcomputeCapabilityMinorVersion", reinterpret_cast<void*>(&getCUDAcomputeCapabilityMinorVersion)},
    {"setDeviceCUDA", reinterpret_cast<void*>(&setDeviceCUDA)},
    {"resetDeviceCUDA", reinterpret_cast<void*>(&resetDeviceCUDA)},
};

class HostDevice : public testing::Test {
protected:
    void SetUp() override
    {
        if (gpu::deviceListKind() != gpu::backendKind::host)
            GTEST_SKIP() << "a CUDA GPU is present; the host device is not in the list";
    }
};

}  // namespace

// This test program is linked like the programs: the nine names must be in its dynamic symbol
// table, unmangled, and resolve to the functions themselves.
TEST(DeviceUtilities, ExportedUnderPlainNames)
{
    for (const exported& e : utilities) {
        void* found = dlsym(RTLD_DEFAULT, e.name);
        EXPECT_NE(found, nullptr) << e.name;
        EXPECT_EQ(found, e.address) << e.name;
    }
}

TEST_F(HostDevice, DescribesTheHost)
{
    EXPECT_EQ(getNumDevicesCUDA(), 1);
    char name[256];
    std::memset(name, 'x', sizeof name);
    getNameDeviceCUDA(0, name);
    const std::string text(name);
    EXPECT_EQ(text.rfind("CPU ", 0), 0u) << text;
    EXPECT_NE(text.find(" threads)"), std::string::npos) << text;
    EXPECT_EQ(name[255], '\0');  // the whole field is written, not just the text
    EXPECT_FALSE(isDeviceCUDAusedByDisplay(0));
    EXPECT_GE(getCUDAcomputeCapabilityMajorVersion(0), 2);
    EXPECT_GE(getCUDAcomputeCapabilityMinorVersion(0), 0);

    const uint64_t total = getMemDeviceCUDA(0);
    const uint64_t available = getAvailableMemDeviceCUDA(0);
    EXPECT_EQ(total, uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGESIZE)));
    EXPECT_GT(available, 0u);
    EXPECT_LE(available, total);
}

TEST_F(HostDevice, OrdinalsPastTheListGiveCapabilityZero)
{
    for (int ordinal : {-1, 1, 7}) {
        EXPECT_EQ(getCUDAcomputeCapabilityMajorVersion(ordinal), 0) << ordinal;
        EXPECT_EQ(getCUDAcomputeCapabilityMinorVersion(ordinal), 0) << ordinal;
    }
}

TEST_F(HostDevice, SelectionIsPerThread)
{
    setDeviceCUDA(0);
    getAvailableMemDeviceCUDA(0);
    resetDeviceCUDA(0);
    EXPECT_EQ(gpu::currentDevice(), 0);
    int seenInThread = -1;
    std::thread([&] { seenInThread = gpu::currentDevice(); }).join();
    EXPECT_EQ(seenInThread, 0);
}

// A bad ordinal is a runtime error naming the line of the failing call.
TEST_F(HostDevice, BadOrdinalIsARuntimeError)
{
    struct Case {
        std::function<void()> call;
        int line;
    } cases[] = {
        {[] { char name[256]; getNameDeviceCUDA(1, name); }, 36},
        {[] { isDeviceCUDAusedByDisplay(1); }, 44},
        {[] { getMemDeviceCUDA(1); }, 52},
        {[] { getAvailableMemDeviceCUDA(-1); }, 66},
        {[] { setDeviceCUDA(2); }, 66},
        {[] { resetDeviceCUDA(1); }, 71},
    };
    for (const Case& c : cases) {
        const std::string message =
            "ERROR: invalid device ordinal in src/standardCUDAfunctions at line " + std::to_string(c.line);
        try {
            c.call();
            ADD_FAILURE() << "no error for the line " << c.line << " call";
        } catch (const tarvane::error& e) {
            EXPECT_EQ(e.status(), tarvane::status::failure);
            EXPECT_EQ(e.what(), message);
        }
    }
}
