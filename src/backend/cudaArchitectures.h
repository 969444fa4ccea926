// Which GPUs the CUDA code of a build runs on, from the architectures it was compiled for.
#pragma once

#include <string>

namespace gpu {

// True when code built for `architectures` runs on a GPU of compute capability major.minor.
// architectures is CMake's list of CUDA architectures, comma-separated ("75,80-real,90-virtual"):
// an entry compiles machine code for its capability (unless "-virtual"), which runs on GPUs of the
// same major and a minor not below it, and intermediate code (unless "-real"), which the driver
// compiles for any GPU of that capability or above. An entry that is not a number ("all",
// "native") counts as every capability; an architecture-specific one ("90a") runs only on its own.
bool capabilityBuilt(int major, int minor, const std::string& architectures);

}  // namespace gpu
