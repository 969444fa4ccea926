// Z-slab driver: fuses the views slab by slab along z, so that host memory holds the PSFs and one
// slab of every view and weight array, never a whole view or the whole result. Its steps (weights,
// slabs, assembly) may run as separate jobs (pipeline/slabJobs.h).
#include <algorithm>
#include <array>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "backend/error.h"
#include "driverMain.h"
#include "pipeline/driverArguments.h"
#include "pipeline/driverOutputs.h"
#include "pipeline/driverSteps.h"
#include "pipeline/processClock.h"
#include "pipeline/runCheck.h"
#include "pipeline/slabJobs.h"
#include "plan/runPlan.h"
#include "plan/zSlabPartition.h"
#include "views/resultFileName.h"

namespace {

void run(const driverArguments& args, const slabJobOptions& options, std::int64_t t_start, std::int64_t t_psf)
{
    fusionRun r;
    readParameters(r, args.parameterFile);
    runParameters& p = r.parameters;
    if (p.datasetSeries.size() > 1)
        tarvane::fail(tarvane::status::refusedParameters,
                      "ERROR: tarvane_slabs fuses one (time point, channel) of a dataset; this selection holds ",
                      p.datasetSeries.size(), ": choose one with the dataset element's timepoints and channels");
    // Views are read only inside the slab loop; their headers are checked by the plan so that a
    // missing file stops the run before any slab is computed.
    planSource source = fileSource(r, false, args.maxGPUs);
    source.devices = [&, findDevices = source.devices](std::vector<GPUrecord>& devices) {
        findDevices(devices);
        std::cout << "We assume view " << 0 << " is the reference. So its affine transformation is just a scalign in Z"
                  << std::endl;
    };
    source.psf = [&, readPSF = source.psf](int j, volumeExtents& extents) {
        readPSF(j, extents);
        printTook(t_psf);
    };
    planSlabs(p, source, r.plan);

    const std::string name = slabResultName(p);
    refuseOutputsThatAreInputs(r, args.parameterFile, slabOutputs(p, args.parameterFile, r.plan.slabs.size()));
    // --plan prints the plan's numbers and nothing else. Of a run cut into jobs, the weights job of
    // view 0 compares the views, so that they are read coarsely once, not once per job.
    if (!options.plan) {
        const bool startsTheRun = options.runs(false) || (options.weights && options.view <= 0);
        printPlanWarnings(r, planWarningOptions{"psfFrame", startsTheRun, {}});
    }

    runSlabJobs(r, args.parameterFile, name, options);
    printTotalProcessTook(t_start);
}

}  // namespace

int main(int argc, char** argv)
{
    useSlabJobHeap();
    const std::int64_t t_start = readClockTicks();
    const std::int64_t t_psf = readClockTicks();
    const programHelp help{
        "tarvane_slabs",
        driverHelpText("tarvane_slabs",
                       "Fuses the views a parameter file names into one deconvolved volume slab by slab along z, "
                       "so that\nhost memory holds the PSFs and one slab of every view and weight array, never a "
                       "whole view or the\nwhole result. The parameter file must set blockZsize.\n" +
                           slabJobHelpText(),
                       TARVANE_DEFAULT_PARAMETER_FILE),
        tarvane::status::refusedParameters};
    slabJobOptions options;
    return driverMain(
        argc, argv, help, checkedDriver::slabs,
        [](const runParameters& p, const std::string& parameterFile, std::size_t numSlabs) {
            return slabOutputs(p, parameterFile, numSlabs);
        },
        [&](const driverArguments& args) { run(args, options, t_start, t_psf); },
        driverExtraOptions{{"--view", "--slabs"}, {"--weights", "--assemble", "--plan"},
                         [&](int n, const char* const* arguments, std::vector<const char*>& positional) {
                             return parseSlabJobOptions(n, arguments, options, positional);
                         }});
}
