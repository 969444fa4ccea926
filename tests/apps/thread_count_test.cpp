// The programs size their pools to the CPUs they may use: under `taskset` with two CPUs, or in a
// Slurm job given one CPU per task, tarvane's host device runs that many threads, unless the user
// set OMP_NUM_THREADS.
#include <gtest/gtest.h>

#include <sched.h>

#include <cstdio>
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

namespace {

// The fusion's result does not depend on how many threads compute it: every pass splits its work
// so that each output element is computed by the same operations in the same order, and the
// reductions combine their parts in a fixed order. Estimated FFT plans, which are the same for
// every thread count here; the result of one thread is the reference.
TEST(ProcessThreads, ResultIsTheSameToTheBitForEveryThreadCount)
{
    scratchDirectory data;
    const programRun made = runProgram(DEMO_DATA_EXECUTABLE, {data.path(), "40"}, data.path());
    ASSERT_EQ(made.status, 0) << made.out;
    const std::string demo = readWholeFile(data.path() + "/parameters.xml");
    const struct {
        const char* name;      // the update, standard with total variation
        const char* settings;  // added to the deconvolution element
        const char* result;    // the result's file name, beside view 0
    } updates[] = {
        {"standard", "numIter=\"3\" saveAsUINT16=\"0\" prefix=\"s\"",
         "/view0.vxs_tarvane_s_iter3_lambdaTV000100.raw"},
        {"sequential", "numIter=\"2\" saveAsUINT16=\"0\" update=\"sequential\" lambdaTV=\"0\" prefix=\"q\"",
         "/view0.vxs_tarvane_q_iter2_lambdaTV000000.raw"},
    };
    for (const auto& u : updates) {
        std::string text = demo;
        const std::string element = "<deconvolution ";
        text.replace(text.find(element), element.size(), element + u.settings + " ");
        const std::string params = data.write(std::string(u.name) + ".xml", text);
        std::string reference;
        for (const char* threads : {"1", "2", "3", "8"}) {
            std::remove((data.path() + u.result).c_str());
            const programRun run = runProgram(
                "/usr/bin/env", {"-u", "SLURM_CPUS_PER_TASK", std::string("OMP_NUM_THREADS=") + threads,
                                 "TARVANE_FFT_PLANNING=estimate", TARVANE_EXECUTABLE, params},
                data.path());
            ASSERT_EQ(run.status, 0) << u.name << ", " << threads << " threads\n" << run.out;
            const std::string result = readWholeFile(data.path() + u.result);
            ASSERT_FALSE(result.empty()) << u.name << ", " << threads << " threads\n" << run.out;
            if (reference.empty())
                reference = result;
            else
                EXPECT_TRUE(result == reference) << u.name << ": " << threads << " threads against one";
        }
    }
}

}  // namespace
