// tarvane_slabs as separate jobs: the weights of every view, the slabs (each into a part file),
// and the assembly of the parts into the result. One call may run any of them; the plain call
// runs all three in order. Complete parts from an earlier run with the same settings and inputs
// are reused, so a run that was stopped resumes where it was, and the jobs can run as separate
// processes on separate machines that share the file system (see scripts/tarvane-slurm).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/fusionRun.h"

// Sets the process's heap up for jobs whose memory must stay bounded: large buffers returned to the
// system when released, one heap for all threads. Called first thing, before any thread starts.
void useSlabJobHeap();

struct slabJobOptions {
    bool weights = false, slabs = false, assemble = false;  // none set: all three
    bool plan = false;                 // only print the number of views and slabs
    int view = -1;                     // weights of this view only; -1: all views
    std::int64_t firstSlab = 0;        // slabs firstSlab ... lastSlab
    std::int64_t lastSlab = -1;        // -1: to the last slab
    std::int64_t pair = -1;            // of a dataset series, this (time point, channel) pair only; -1: all

    bool runs(bool step) const { return step || !(weights || slabs || assemble); }
};

// Takes the job options out of argv ("--weights", "--view i", "--slabs a-b" or "--slabs a",
// "--assemble", "--plan", "--pair k") into options and leaves the other arguments, argv[0] first, in
// positional. Returns why the options cannot be used (a malformed value, --view without
// --weights), or nothing.
std::string parseSlabJobOptions(int argc, const char* const* argv, slabJobOptions& options,
                                std::vector<const char*>& positional);

// The options above for the program's --help text.
std::string slabJobHelpText();

// Runs the jobs options asks for on the run r (parameters, devices, PSFs and the plan of
// planSlabs). The result goes to resultPath: as the output element asks when there is one, else as
// a 16-bit vxs file; part files in partFolderOf(resultPath), removed once the result is written.
// With options.plan prints "views <n>", "slabs <n>" and the memory of each job in bytes ("memory
// --weights <bytes>", "memory --slabs <bytes>", "memory --assemble <bytes>"), nothing else. A step
// that fails throws tarvane::error.
void runSlabJobs(fusionRun& r, const std::string& parameterFile, const std::string& resultPath,
                 const slabJobOptions& options);
