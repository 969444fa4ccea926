#include "backend/hostMemory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "backend/error.h"
#include "vxs_thread_count.h"

namespace hostMemory {

namespace {

// Value of a "Key: N kB" line of a /proc file, in bytes; UINT64_MAX when absent.
std::uint64_t procKilobytes(const char* path, const std::string& key)
{
    std::ifstream in(path);
    std::string word;
    std::uint64_t value = 0;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        if (fields >> word >> value && word == key)
            return value * 1024;
    }
    return UINT64_MAX;
}

// First number of a one-line file ("max" and unreadable files give UINT64_MAX).
std::uint64_t fileNumber(const std::string& path)
{
    std::ifstream in(path);
    std::uint64_t value = 0;
    if (in >> value)
        return value;
    return UINT64_MAX;
}

// The cgroup of this process, from /proc/self/cgroup: the v2 path ("0::/path") or the v1
// memory controller's path.
std::uint64_t cgroupBytesLeft()
{
    for (const vxsCgroupMembership& member : vxsReadCgroupList("/proc/self/cgroup")) {
        const std::string& controllers = member.controllers;
        const std::string& path = member.path;
        std::uint64_t limit = UINT64_MAX, usage = UINT64_MAX;
        if (controllers.empty()) {
            limit = fileNumber("/sys/fs/cgroup" + path + "/memory.max");
            usage = fileNumber("/sys/fs/cgroup" + path + "/memory.current");
        } else if (controllers.find("memory") != std::string::npos) {
            limit = fileNumber("/sys/fs/cgroup/memory" + path + "/memory.limit_in_bytes");
            usage = fileNumber("/sys/fs/cgroup/memory" + path + "/memory.usage_in_bytes");
        }
        // v1 reports "no limit" as a huge number, which the minimum with the machine's memory absorbs.
        if (limit != UINT64_MAX && usage != UINT64_MAX)
            return limit > usage ? limit - usage : 0;
    }
    return UINT64_MAX;
}

}  // namespace

sources readSources()
{
    sources s;
    s.machineAvailable = procKilobytes("/proc/meminfo", "MemAvailable:");
    if (s.machineAvailable == UINT64_MAX) {
        const long pages = sysconf(_SC_AVPHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
        if (pages > 0 && pageSize > 0)
            s.machineAvailable = std::uint64_t(pages) * std::uint64_t(pageSize);
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const std::uint64_t used = procKilobytes("/proc/self/status", "VmSize:");
        const std::uint64_t cap = static_cast<std::uint64_t>(limit.rlim_cur);
        s.addressSpaceLeft = used == UINT64_MAX ? cap : (cap > used ? cap - used : 0);
    }
    s.cgroupLeft = cgroupBytesLeft();
    return s;
}

std::uint64_t usableBytes()
{
    const sources s = readSources();
    return std::min({s.machineAvailable, s.addressSpaceLeft, s.cgroupLeft});
}

void require(const std::string& what, std::uint64_t bytes)
{
    const std::uint64_t available = usableBytes();
    if (bytes > available)
        throw tarvane::error(tarvane::status::notEnoughMemory, "ERROR: not enough memory: " + what + " needed " +
                                                                 std::to_string(bytes) + " bytes, available " +
                                                                 std::to_string(available) + " bytes");
}

}  // namespace hostMemory
