// Command line shared by the drivers: [parameterFile [maxGPUs]].
#pragma once

#include <string>

struct driverArguments {
    std::string parameterFile;
    int maxGPUs = -1;  // 0 or less: all usable GPUs
};

// Integer of a text the way atoi reads it: leading white space, an optional
// sign, then digits up to the first non-digit; no digits give 0. Values
// beyond the int range saturate instead of overflowing.
int atoiValue(const char* text);

// Missing arguments take the default path and -1; further arguments are ignored.
driverArguments parseDriverArguments(int argc, const char* const* argv, const std::string& defaultParameterFile);
