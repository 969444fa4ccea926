// The process's thread count: OMP_NUM_THREADS over the affinity mask, the mask capped by a Slurm
// job's CPUs per task and by the cgroup CPU quota, and the mask read from the system as taskset or
// a batch system sets it.

#include "vxs_test_util.h"
#include "vxs_thread_count.h"

#include <gtest/gtest.h>

#include <fstream>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace {

struct threadCountCase {
    const char* name;
    vxsThreadLimits limits;
    int expected;
};

TEST(VxsThreadCount, RuleOverLimits)
{
    const int machine = int(std::max(1u, std::thread::hardware_concurrency()));
    const threadCountCase cases[] = {
        {"mask alone", {6, 0, nullptr}, 6},
        {"quota below the mask", {8, 2.0, nullptr}, 2},
        {"fractional quota rounded up", {8, 1.5, nullptr}, 2},
        {"quota above the mask", {2, 4.0, nullptr}, 2},
        {"quota under one CPU", {8, 0.25, nullptr}, 1},
        {"unreadable mask: the machine", {0, 0, nullptr}, machine},
        {"OMP_NUM_THREADS over mask and quota", {2, 1.0, "5"}, 5},
        {"first entry of a nested list", {8, 0, "3,2"}, 3},
        {"zero is no setting", {4, 0, "0"}, 4},
        {"a word is no setting", {4, 0, "many"}, 4},
        {"a number with a tail is no setting", {4, 0, "3x"}, 4},
        {"negative is no setting", {4, 0, "-2"}, 4},
        {"Slurm's CPUs per task below an unbound mask", {8, 0, nullptr, "3"}, 3},
        {"Slurm's CPUs per task equal to its binding", {4, 0, nullptr, "4"}, 4},
        {"Slurm's CPUs per task above the mask", {2, 0, nullptr, "6"}, 2},
        {"Slurm's CPUs per task above the quota", {8, 2.0, nullptr, "6"}, 2},
        {"Slurm's CPUs per task with an unreadable mask", {0, 0, nullptr, "1"}, 1},
        {"OMP_NUM_THREADS over Slurm's CPUs per task", {8, 0, "6", "2"}, 6},
        {"an empty SLURM_CPUS_PER_TASK is no setting", {4, 0, nullptr, ""}, 4},
        {"a word in SLURM_CPUS_PER_TASK is no setting", {4, 0, nullptr, "all"}, 4},
    };
    for (const threadCountCase& c : cases)
        EXPECT_EQ(vxsThreadCountFrom(c.limits), c.expected) << c.name;
}

// A made-up cgroup hierarchy: the mount table and the process's cgroup list name folders in a
// scratch directory, whose quota files hold the case's text.
struct quotaCase {
    const char* name;
    const char* mountType;      // "cgroup2", or "cgroup" with superOptions naming the controllers
    const char* superOptions;
    const char* mountRoot;      // the cgroup path the mount shows
    const char* cgroupLine;     // the process's line of /proc/self/cgroup
    std::vector<std::pair<const char*, const char*>> files;  // path under the mount point, content
    double expected;
};

TEST(VxsThreadCount, CgroupQuotaOfTheProcessAndItsAncestors)
{
    const quotaCase cases[] = {
        {"v2 no limit", "cgroup2", "rw", "/", "0::/job", {{"job/cpu.max", "max 100000\n"}}, 0},
        {"v2 limit", "cgroup2", "rw", "/", "0::/job", {{"job/cpu.max", "250000 100000\n"}}, 2.5},
        {"v2 parent limit below the child's", "cgroup2", "rw", "/", "0::/slurm/job",
         {{"slurm/cpu.max", "150000 100000\n"}, {"slurm/job/cpu.max", "max 100000\n"}}, 1.5},
        {"v2 child limit below the parent's", "cgroup2", "rw", "/", "0::/slurm/job",
         {{"slurm/cpu.max", "400000 100000\n"}, {"slurm/job/cpu.max", "50000 100000\n"}}, 0.5},
        {"v2 mount showing a container's cgroup as its root", "cgroup2", "rw", "/docker/c1", "0::/docker/c1/app",
         {{"app/cpu.max", "300000 100000\n"}}, 3},
        {"v1 cpu controller", "cgroup", "rw,cpu,cpuacct", "/", "4:cpu,cpuacct:/job",
         {{"job/cpu.cfs_quota_us", "200000\n"}, {"job/cpu.cfs_period_us", "100000\n"}}, 2},
        {"v1 no limit", "cgroup", "rw,cpu", "/", "4:cpu:/job",
         {{"job/cpu.cfs_quota_us", "-1\n"}, {"job/cpu.cfs_period_us", "100000\n"}}, 0},
        {"v1 cpuset is not the cpu controller", "cgroup", "rw,cpuset", "/", "3:cpuset:/job",
         {{"job/cpu.cfs_quota_us", "100000\n"}, {"job/cpu.cfs_period_us", "100000\n"}}, 0},
    };
    for (const quotaCase& c : cases) {
        vxstest::ScratchDir dir;
        const std::string mountPoint = dir.path("fs");
        for (const auto& [file, text] : c.files) {
            const std::filesystem::path path = std::filesystem::path(mountPoint) / file;
            std::filesystem::create_directories(path.parent_path());
            std::ofstream(path) << text;
        }
        std::ofstream(dir.path("mountinfo")) << "30 23 0:26 " << c.mountRoot << " " << mountPoint
                                             << " rw,nosuid shared:4 - " << c.mountType << " cgroup "
                                             << c.superOptions << "\n";
        std::ofstream(dir.path("cgroup")) << c.cgroupLine << "\n";
        EXPECT_DOUBLE_EQ(vxsCgroupCpuQuota(dir.path("mountinfo").c_str(), dir.path("cgroup").c_str()), c.expected)
            << c.name;
    }
}

// In a child bound to two CPUs (what `taskset -c 0-1` does), the count read from the system is 2 on
// any machine where this process may use two CPUs.
TEST(VxsThreadCount, AffinityMaskOfTwoCPUsGivesTwoThreads)
{
    const vxsThreadLimits here = vxsReadThreadLimits();
    cpu_set_t mask;
    ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
    if (here.affinityCpus < 2 || (here.cpuQuota > 0 && here.cpuQuota < 2))
        GTEST_SKIP() << "this process may not use two CPUs";
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&two) < 2; ++cpu)
        if (CPU_ISSET(cpu, &mask))
            CPU_SET(cpu, &two);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        unsetenv("OMP_NUM_THREADS");
        unsetenv("SLURM_CPUS_PER_TASK");
        if (sched_setaffinity(0, sizeof two, &two) != 0)
            _exit(100);
        const vxsThreadLimits limits = vxsReadThreadLimits();
        _exit(limits.affinityCpus == 2 ? vxsThreadCountFrom(limits) : 101);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
