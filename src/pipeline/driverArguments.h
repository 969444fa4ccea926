// Command line shared by the drivers: [parameterFile [maxGPUs]], or --check parameterFile [maxGPUs].
#pragma once

#include <string>

struct driverArguments {
    std::string parameterFile;
    int maxGPUs = -1;  // 0 or less: all usable GPUs
    bool check = false;  // --check: print the plan of the run (runCheck.h) instead of running it
};

// Integer of a text the way atoi reads it: leading white space, an optional
// sign, then digits up to the first non-digit; no digits give 0. Values
// beyond the int range saturate instead of overflowing.
int atoiValue(const char* text);


// The --help text of a driver: usage, what it does (purpose, a few lines), the arguments, the
// parameter file's elements and attributes with units and defaults, where the result goes and the
// main exit statuses.
std::string driverHelpText(const std::string& program, const std::string& purpose,
                           const std::string& defaultParameterFile);

// Missing arguments take the default path and -1; further arguments are ignored. The argument after
// --check is the parameter file wherever --check stands.
driverArguments parseDriverArguments(int argc, const char* const* argv, const std::string& defaultParameterFile);
