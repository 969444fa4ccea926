// Device query, selection and reset by ordinal. Exported from the programs under their plain C
// names so that outside tools can call them.
//
// On a machine without a usable CUDA GPU the device list holds one host device (ordinal 0):
// it never drives a display, reports a capability high enough to be used, is named after the
// CPU model and the number of threads the kernels run on, and its memory is the physical memory
// (total) and what the host has available right now (available), so that blocks are sized to fit
// next to everything the run already holds.
#pragma once

#include <stdint.h>

#define TARVANE_EXPORT __attribute__((visibility("default")))

extern "C" {

// Number of devices in the device list.
TARVANE_EXPORT int getNumDevicesCUDA();
// Copies the 256-byte name field of the device into name (at least 256 bytes).
TARVANE_EXPORT void getNameDeviceCUDA(int devCUDA, char* name);
// True when a run-time limit on kernels is active, taken as driving a display.
TARVANE_EXPORT bool isDeviceCUDAusedByDisplay(int devCUDA);
// Total memory of the device in bytes.
TARVANE_EXPORT uint64_t getMemDeviceCUDA(int devCUDA);
// Makes devCUDA current and returns its free memory in bytes.
TARVANE_EXPORT uint64_t getAvailableMemDeviceCUDA(int devCUDA);
// Compute capability; 0 for an ordinal that names no device.
TARVANE_EXPORT int getCUDAcomputeCapabilityMajorVersion(int devCUDA);
TARVANE_EXPORT int getCUDAcomputeCapabilityMinorVersion(int devCUDA);
// Makes devCUDA the calling thread's current device.
TARVANE_EXPORT void setDeviceCUDA(int devCUDA);
// Makes devCUDA current and releases everything the process holds on it.
TARVANE_EXPORT void resetDeviceCUDA(int devCUDA);
}
