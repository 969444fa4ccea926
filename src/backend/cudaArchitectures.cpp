/*
 * Scans the list entry by entry and stops at the first one the GPU can run, so the order of
 * entries does not matter and an empty list gives false.
 */
#include "backend/cudaArchitectures.h"

#include <cstdlib>

namespace gpu {

bool capabilityBuilt(int major, int minor, const std::string& architectures)
{
    const int capability = 10 * major + minor;
    std::size_t start = 0;
    while (start < architectures.size()) {
        std::size_t end = architectures.find(',', start);
        if (end == std::string::npos)
            end = architectures.size();
        const std::string entry = architectures.substr(start, end - start);
        start = end + 1;
        char* rest = nullptr;
        const long arch = std::strtol(entry.c_str(), &rest, 10);
        if (rest == entry.c_str())
            return true;
        const std::string kind = rest;
        // These suffixes demand an exact match, so the compatibility rules below must be skipped.
        if (kind == "a" || kind == "a-real" || kind == "a-virtual") {
            if (arch == capability)
                return true;
            continue;
        }
        // A plain 80 serves 8.6 by machine code and 9.0 by intermediate code; 80-real serves only
        // the former.
        const bool machineCode = kind != "-virtual";
        const bool intermediateCode = kind != "-real";
        if (machineCode && arch / 10 == major && arch % 10 <= minor)
            return true;
        if (intermediateCode && arch <= capability)
            return true;
    }
    return false;
}

}  // namespace gpu
