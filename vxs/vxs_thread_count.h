#pragma once
// How many threads this process runs at once: one count for every pool it has (the vxs readers and
// writers, and the compute threads of the programs built on vxs). It is what the process may use,
// not what the machine has: a batch job bound to some cores, or given a CPU quota, that started a
// thread per logical processor would have its threads wait for each other.

#include <string>
#include <vector>

// The inputs of the rule, as read from the system and the environment.
struct vxsThreadLimits {
    int affinityCpus = 0;                 // CPUs in the affinity mask; 0 when it cannot be read
    double cpuQuota = 0;                  // CPUs' worth of the cgroup quota (quota / period); 0 for none
    const char* ompNumThreads = nullptr;  // OMP_NUM_THREADS, null when unset
    const char* slurmCpusPerTask = nullptr;  // SLURM_CPUS_PER_TASK, null when unset
};

// OMP_NUM_THREADS when it starts with a positive number (the first entry of a list such as "4,2"):
// the user's own setting. Otherwise the CPUs of the affinity mask (what taskset or a batch system's
// binding sets), or of the machine when the mask cannot be read, capped by SLURM_CPUS_PER_TASK when
// it is a positive number (a Slurm job on a cluster that does not bind CPUs is still given only
// those) and by the CPU quota rounded up. At least 1.
int vxsThreadCountFrom(const vxsThreadLimits& limits);

// The limits of the calling process now: its affinity mask, the CPU quota of its cgroups
// (vxsCgroupCpuQuota of /proc/self/mountinfo and /proc/self/cgroup), OMP_NUM_THREADS and
// SLURM_CPUS_PER_TASK.
vxsThreadLimits vxsReadThreadLimits();

// One line of a process's /proc/self/cgroup: the controllers of a cgroup v1 hierarchy (empty for
// cgroup v2) and the process's cgroup path in that hierarchy.
struct vxsCgroupMembership {
    std::string controllers;
    std::string path;
};
std::vector<vxsCgroupMembership> vxsReadCgroupList(const char* cgroupList);

// The smallest CPU quota, in CPUs, of the cgroups a process is in and their ancestors, in every
// hierarchy with the cpu controller: cgroup v2 cpu.max ("max" or "<quota> <period>"), v1
// cpu.cfs_quota_us / cpu.cfs_period_us (-1 for none). mountinfo and cgroupList are the process's
// /proc/self/mountinfo and /proc/self/cgroup. 0 when no quota is set.
double vxsCgroupCpuQuota(const char* mountinfo, const char* cgroupList);

// vxsThreadCountFrom(vxsReadThreadLimits()), worked out on the first call and kept for the life of
// the process: pools size themselves on every call.
int vxsProcessThreadCount();
