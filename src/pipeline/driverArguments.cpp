#include "pipeline/driverArguments.h"

#include <climits>

int atoiValue(const char* text)
{
    if (text == nullptr)
        return 0;
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r')
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > static_cast<long long>(INT_MAX) + 1)
            value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative)
        value = -value;
    if (value > INT_MAX)
        return INT_MAX;
    return static_cast<int>(value);
}

driverArguments parseDriverArguments(int argc, const char* const* argv, const std::string& defaultParameterFile)
{
    driverArguments args;
    args.parameterFile = argc > 1 ? std::string(argv[1]) : defaultParameterFile;
    if (argc > 2)
        args.maxGPUs = atoiValue(argv[2]);
    return args;
}
