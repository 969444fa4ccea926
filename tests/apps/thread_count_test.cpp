// The programs size their pools to the CPUs they may use: under `taskset` with two CPUs, tarvane's
// host device runs two threads.
#include <gtest/gtest.h>

#include <sched.h>

#include <cstdlib>
#include <string>

#include "programRun.h"
#include "scratchDirectory.h"

namespace {

TEST(ProcessThreads, TasksetOfTwoCPUsGivesTheHostDeviceTwoThreads)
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
    const char* omp = std::getenv("OMP_NUM_THREADS");
    const std::string saved = omp != nullptr ? omp : "";
    unsetenv("OMP_NUM_THREADS");
    const programRun run = runProgram("/usr/bin/env", {"taskset", "-c", cpus, TARVANE_EXECUTABLE, params}, dir.path());
    if (omp != nullptr)
        setenv("OMP_NUM_THREADS", saved.c_str(), 1);
    EXPECT_NE(run.out.find(" (2 threads) with mem = "), std::string::npos) << run.out;
}

}  // namespace
