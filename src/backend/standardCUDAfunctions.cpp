/*
 * Turns the exported C calls into calls on the gpu layer, passing along a fixed module name and
 * line number for failure messages. Name, display flag, total memory and capability are picked out
 * of one properties record looked up by ordinal. Free memory and reset take no ordinal in the
 * backend, so those paths make the device current first.
 */
#include "backend/standardCUDAfunctions.h"

#include "backend/deviceBackend.h"
#include "backend/gpuRuntime.h"

#include <cstring>

namespace {

// Failures name this module and the line of the call they stand for.
const char* const sourceFile = "src/standardCUDAfunctions";
constexpr int lineName = 36;
constexpr int lineDisplay = 44;
constexpr int lineTotalMemory = 52;
constexpr int lineMemoryInfo = 60;
constexpr int lineSetDevice = 66;
constexpr int lineResetSetDevice = 71;
constexpr int lineReset = 72;

constexpr std::size_t nameBytes = 256;

gpu::deviceProperties propertiesReportedAt(int device, int line)
{
    return gpu::threadBackend().properties(device, sourceFile, line);
}

// The capability of an ordinal that names no device is 0.0, given without a message.
gpu::deviceProperties capabilityOf(int device)
{
    if (device < 0 || device >= gpu::deviceCount())
        return {};
    return propertiesReportedAt(device, lineName);
}

}  // namespace

namespace gpu {

deviceProperties deviceInfo(int device)
{
    return propertiesReportedAt(device, lineName);
}

std::uint64_t availableMemory(int device)
{
    // Must come before the query: freeMemory takes no ordinal, so the selection decides which
    // device answers, and it stays in force for the caller afterwards.
    setCurrentDevice(device, sourceFile, lineSetDevice);
    return threadBackend().freeMemory(sourceFile, lineMemoryInfo);
}

}  // namespace gpu

extern "C" {

int getNumDevicesCUDA()
{
    return gpu::deviceCount();
}

void getNameDeviceCUDA(int devCUDA, char* name)
{
    // The zeroed field and the limit of 255 copied characters guarantee a terminator: a
    // 300-character name is cut to 255. The memcpy writes all 256 bytes however short the name is.
    char field[nameBytes] = {};
    std::strncpy(field, gpu::deviceInfo(devCUDA).name.c_str(), nameBytes - 1);
    std::memcpy(name, field, nameBytes);
}

bool isDeviceCUDAusedByDisplay(int devCUDA)
{
    return propertiesReportedAt(devCUDA, lineDisplay).drivesDisplay;
}

uint64_t getMemDeviceCUDA(int devCUDA)
{
    return propertiesReportedAt(devCUDA, lineTotalMemory).totalMemory;
}

uint64_t getAvailableMemDeviceCUDA(int devCUDA)
{
    return gpu::availableMemory(devCUDA);
}

int getCUDAcomputeCapabilityMajorVersion(int devCUDA)
{
    return capabilityOf(devCUDA).capabilityMajor;
}

int getCUDAcomputeCapabilityMinorVersion(int devCUDA)
{
    return capabilityOf(devCUDA).capabilityMinor;
}

void setDeviceCUDA(int devCUDA)
{
    gpu::setCurrentDevice(devCUDA, sourceFile, lineSetDevice);
}

void resetDeviceCUDA(int devCUDA)
{
    gpu::setCurrentDevice(devCUDA, sourceFile, lineResetSetDevice);
    gpu::threadBackend().reset(sourceFile, lineReset);
}

}  // extern "C"
