/*
 * Works out one thread count from the CPU affinity mask, the cgroup CPU quota and two environment
 * variables. vxsReadThreadLimits gathers these inputs and vxsThreadCountFrom ranks and caps them.
 * The quota comes from matching the process's cgroup list with the mount table, then walking from
 * each cgroup folder up to its mount point. vxsProcessThreadCount keeps its first answer, so later
 * changes to the inputs do not reach it.
 */
#include "vxs_thread_count.h"
#include "vxs_imageIO.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Compares whole items, so "cpu" is not found in "cpuset,cpuacct".
bool listHas(const std::string& commaList, const std::string& word)
{
    std::istringstream items(commaList);
    std::string item;
    while (std::getline(items, item, ','))
        if (item == word)
            return true;
    return false;
}

// Where the cpu controller's hierarchies are mounted: the cgroup2 mount, and the v1 mount whose
// controllers include "cpu". root is the cgroup path the mount point shows (not "/" inside some
// containers).
struct cgroupMount {
    bool v2 = false;
    std::string root;
    std::string mountPoint;
};

std::vector<cgroupMount> cpuCgroupMounts(const char* mountinfo)
{
    std::vector<cgroupMount> mounts;
    std::ifstream in(mountinfo);
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root mountPoint options [optional fields] - type source superOptions
        const std::size_t separator = line.find(" - ");
        // The optional fields vary in number, so the line is cut at the separator instead of
        // counting fields across it.
        if (separator == std::string::npos)
            continue;
        std::istringstream mountFields(line.substr(0, separator)), fsFields(line.substr(separator + 3));
        std::string id, parent, device, root, mountPoint, type, source, superOptions;
        if (!(mountFields >> id >> parent >> device >> root >> mountPoint) ||
            !(fsFields >> type >> source >> superOptions))
            continue;
        if (type == "cgroup2" || (type == "cgroup" && listHas(superOptions, "cpu")))
            mounts.push_back({type == "cgroup2", root, mountPoint});
    }
    return mounts;
}

// CPUs' worth of the quota set in one cgroup folder; 0 when it sets none.
double folderQuota(const std::string& folder, bool v2)
{
    double quota = 0, period = 0;
    if (v2) {
        std::ifstream in(folder + "/cpu.max");
        std::string limit;
        if (!(in >> limit >> period) || limit == "max")
            return 0;
        // With "150000 100000" in cpu.max, the result is 1.5 CPUs.
        quota = std::atof(limit.c_str());
    } else {
        std::ifstream quotaFile(folder + "/cpu.cfs_quota_us"), periodFile(folder + "/cpu.cfs_period_us");
        if (!(quotaFile >> quota) || !(periodFile >> period))
            return 0;
    }
    // The v1 value -1 for no quota ends here as 0, and a zero period never divides.
    return quota > 0 && period > 0 ? quota / period : 0;
}

}  // namespace

std::vector<vxsCgroupMembership> vxsReadCgroupList(const char* cgroupList)
{
    std::vector<vxsCgroupMembership> memberships;
    std::ifstream in(cgroupList);
    std::string line;
    while (std::getline(in, line)) {
        // hierarchy:controllers:path
        const std::size_t first = line.find(':'), second = line.find(':', first + 1);
        // Only the first two colons split the line, so "0::/a:b" gives empty controllers and the
        // path "/a:b".
        if (first != std::string::npos && second != std::string::npos)
            memberships.push_back({line.substr(first + 1, second - first - 1), line.substr(second + 1)});
    }
    return memberships;
}

double vxsCgroupCpuQuota(const char* mountinfo, const char* cgroupList)
{
    const std::vector<cgroupMount> mounts = cpuCgroupMounts(mountinfo);
    double smallest = 0;
    for (const vxsCgroupMembership& member : vxsReadCgroupList(cgroupList)) {
        const bool v2 = member.controllers.empty();
        if (!v2 && !listHas(member.controllers, "cpu"))
            continue;
        for (const cgroupMount& m : mounts) {
            if (m.v2 != v2)
                continue;
            std::string relative = member.path;
            // With root "/box" and path "/box/job", the folder below the mount point is "/job";
            // the mount does not show the prefix.
            if (m.root != "/" && relative.rfind(m.root, 0) == 0)
                relative = relative.substr(m.root.size());
            // A parent's quota also binds its children, so "/a/b" is tried, then "/a", then the
            // mount point itself.
            for (;;) {
                const double quota = folderQuota(m.mountPoint + relative, v2);
                if (quota > 0 && (smallest == 0 || quota < smallest))
                    smallest = quota;
                const std::size_t slash = relative.find_last_of('/');
                if (relative.empty() || slash == std::string::npos)
                    break;
                relative.resize(slash);
            }
        }
    }
    return smallest;
}

namespace {

int affinityCpuCount()
{
    // The call fails with EINVAL when the set is smaller than the kernel's mask, so the size
    // doubles until it fits, up to a limit.
    for (int cpus = CPU_SETSIZE;; cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr)
            return 0;
        const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
        const bool read = sched_getaffinity(0, bytes, set) == 0;
        const int count = read ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (read || errno != EINVAL || cpus > (1 << 20))
            return count;
    }
}

// The leading positive number of a setting such as OMP_NUM_THREADS ("8", "4,2"); 0 for anything
// else.
int threadsSetting(const char* text)
{
    if (text == nullptr)
        return 0;
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    // "4,2" gives 4, while "8x" gives 0. A number too big for long comes back as LONG_MAX and
    // fails the upper bound.
    const bool ends = end != text && (*end == '\0' || *end == ',' || *end == ' ');
    return ends && n > 0 && n <= 1 << 20 ? int(n) : 0;
}

}  // namespace

int vxsThreadCountFrom(const vxsThreadLimits& limits)
{
    // Returns before the caps below, so this setting can exceed the mask and the quota.
    if (const int requested = threadsSetting(limits.ompNumThreads))
        return requested;
    int n = limits.affinityCpus > 0 ? limits.affinityCpus : int(std::thread::hardware_concurrency());
    if (const int allotted = threadsSetting(limits.slurmCpusPerTask))
        n = std::min(n, allotted);
    // A quota of 1.5 allows 2 threads and 0.5 allows 1.
    if (limits.cpuQuota > 0)
        n = std::min(n, int(std::ceil(limits.cpuQuota)));
    // hardware_concurrency may return 0 when the count is unknown; this lifts it to 1.
    return std::max(1, n);
}

vxsThreadLimits vxsReadThreadLimits()
{
    vxsThreadLimits limits;
    limits.affinityCpus = affinityCpuCount();
    limits.cpuQuota = vxsCgroupCpuQuota("/proc/self/mountinfo", "/proc/self/cgroup");
    // These pointers refer to the environment itself, so use them before anything changes it.
    limits.ompNumThreads = std::getenv("OMP_NUM_THREADS");
    limits.slurmCpusPerTask = std::getenv("SLURM_CPUS_PER_TASK");
    return limits;
}

int vxsProcessThreadCount()
{
    static const int count = vxsThreadCountFrom(vxsReadThreadLimits());
    return count;
}

int vxsResolveThreadCount(int numThreads)
{
    // A positive request is taken as given, without any cap.
    return numThreads > 0 ? numThreads : vxsProcessThreadCount();
}
