// The programs size their pools to the CPUs they may use: under `taskset` with two CPUs, or in a
// Slurm job given one CPU per task, tarvane's host device runs that many threads, unless the user
// set OMP_NUM_THREADS.
#include <gtest/gtest.h>

#include <sched.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "programRun.h"
#include "scratchDirectory.h"

namespace {

struct threadsCase {
    const char* name;
    std::vector<std::string> environment;  // VAR=value settings for env
    bool bindTwoCpus;                      // run under taskset with two CPUs of this process's mask
    int expected;
};

TEST(ProcessThreads, HostDeviceThreadsFollowBindingSlurmAndTheUsersSetting)
{
    cpu_set_t mask;
    ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
    std::string cpus;
    for (int cpu = 0, found = 0; cpu < CPU_SETSIZE && found < 2; ++cpu)
        if (CPU_ISSET(cpu, &mask))
            cpus += (found++ == 0 ? "" : ",") + std::to_string(cpu);
    if (CPU_COUNT(&mask) < 2 || std::system("taskset -V > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs two CPUs and taskset";

    scratchDirectory dir;
    // The device list comes before the views are read, so a missing view file is enough.
    const std::string params = dir.write(
        "p.xml", "<document><view imgFilename=\"missing.vxs\" psfFilename=\"missing.vxs\" "
                 "A=\"1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1\"/></document>");
    const threadsCase cases[] = {
        {"taskset of two CPUs", {}, true, 2},
        {"a Slurm job of one CPU per task, not bound", {"SLURM_CPUS_PER_TASK=1"}, false, 1},
        {"a Slurm job asking more than its binding", {"SLURM_CPUS_PER_TASK=64"}, true, 2},
        {"OMP_NUM_THREADS over Slurm's CPUs per task", {"SLURM_CPUS_PER_TASK=1", "OMP_NUM_THREADS=3"}, false, 3},
    };
    for (const threadsCase& c : cases) {
        std::vector<std::string> arguments = {"-u", "OMP_NUM_THREADS", "-u", "SLURM_CPUS_PER_TASK"};
        arguments.insert(arguments.end(), c.environment.begin(), c.environment.end());
        if (c.bindTwoCpus)
            arguments.insert(arguments.end(), {"taskset", "-c", cpus});
        arguments.insert(arguments.end(), {TARVANE_EXECUTABLE, params});
        const programRun run = runProgram("/usr/bin/env", arguments, dir.path());
        EXPECT_NE(run.out.find(" (" + std::to_string(c.expected) + " threads) with mem = "), std::string::npos)
            << c.name << "\n" << run.out;
    }
}

}  // namespace
