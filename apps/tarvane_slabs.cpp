// Z-slab driver: fuses the views slab by slab along z, so that host memory holds the PSFs and one
// slab of every view and weight array, never a whole view or the whole result. Its steps (weights,
// slabs, assembly) may run as separate jobs (pipeline/slabJobs.h).
#include <algorithm>
#include <array>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/error.h"
#include "driverMain.h"
#include "pipeline/driverArguments.h"
#include "pipeline/driverOutputs.h"
#include "pipeline/driverSteps.h"
#include "pipeline/processClock.h"
#include "pipeline/runCheck.h"
#include "pipeline/seriesResults.h"
#include "plan/datasetViews.h"
#include "pipeline/slabJobs.h"
#include "plan/runPlan.h"
#include "plan/zSlabPartition.h"
#include "views/resultFileName.h"

namespace {

// The pair (or the only run) whose parameters r holds, as the job options ask.
int fuseRun(fusionRun& r, const driverArguments& args, const slabJobOptions& options, std::int64_t t_psf)
{
    runParameters& p = r.parameters;
    // Views are read only inside the slab loop; their headers are checked by the plan so that a
    // missing file stops the run before any slab is computed.
    planSource source = fileSource(r, false, args.maxGPUs);
    source.devices = [&, findDevices = source.devices](std::vector<GPUrecord>& devices) {
        const int found = findDevices(devices);
        if (found == 0)
            std::cout << "We assume view " << 0
                      << " is the reference. So its affine transformation is just a scalign in Z" << std::endl;
        return found;
    };
    source.psf = [&, readPSF = source.psf](int j, volumeExtents& extents) {
        const int read = readPSF(j, extents);
        if (read == 0)
            printTook(t_psf);
        return read;
    };
    int status = planSlabs(p, source, r.plan);
    if (status > 0)
        return status;

    const std::string name = slabResultName(p);
    status = refuseOutputsThatAreInputs(r, args.parameterFile,
                                        slabOutputs(p, args.parameterFile, r.plan.slabs.size()));
    if (status > 0)
        return status;
    // --plan prints the plan's numbers and nothing else. Of a run cut into jobs, the weights job of
    // view 0 compares the views, so that they are read coarsely once, not once per job.
    if (!options.plan) {
        const bool startsTheRun = options.runs(false) || (options.weights && options.view <= 0);
        printPlanWarnings(r, planWarningOptions{"psfFrame", startsTheRun, {}});
    }
    return runSlabJobs(r, args.parameterFile, name, options);
}

// One pair of a dataset series, as a job of a series on a cluster: a result finished earlier from
// the same inputs and settings is kept, whatever step is asked.
int fuseOnePair(const driverArguments& args, const slabJobOptions& options, std::int64_t t_psf,
                const std::vector<std::pair<int, int>>& series)
{
    if (series.empty()) {
        std::cout << "ERROR: --pair goes with a parameter file whose dataset element selects (time point, channel) "
                     "pairs"
                  << std::endl;
        return tarvane::exitCode(tarvane::status::refusedParameters);
    }
    if (options.pair >= static_cast<std::int64_t>(series.size())) {
        std::cout << "ERROR: --pair " << options.pair << " asked of a dataset selection of " << series.size()
                  << " (time point, channel) pairs (0 to " << series.size() - 1 << ")" << std::endl;
        return tarvane::exitCode(tarvane::status::refusedParameters);
    }
    fusionRun r;
    r.parameters.datasetPair = series[static_cast<std::size_t>(options.pair)];
    if (const int status = readParameters(r, args.parameterFile); status > 0)
        return status;
    const std::string result = slabResultName(r.parameters);
    // As the series marks its results: from the parameters as read, before the plan fills them in.
    const std::string fingerprint = resultFingerprint(r.parameters);
    if (!options.plan && isFinishedResult(result, fingerprint)) {
        std::cout << "Kept " << result << " (finished earlier from the same inputs and settings)" << std::endl;
        return 0;
    }
    const int status = fuseRun(r, args, options, t_psf);
    if (status == 0 && !options.plan && options.runs(options.assemble))
        markFinishedResult(result, fingerprint);
    return status;
}

int run(const driverArguments& args, const slabJobOptions& options, std::int64_t t_start, std::int64_t t_psf)
{
    const std::vector<std::pair<int, int>> series = datasetSeriesOf(args.parameterFile);
    int status = 0;
    if (options.pair >= 0) {
        status = fuseOnePair(args, options, t_psf, series);
    } else if (series.size() > 1 && options.plan) {
        std::cout << "pairs " << series.size() << std::endl;
        slabJobOptions first = options;
        first.pair = 0;
        status = fuseOnePair(args, first, t_psf, series);
    } else if (series.size() > 1 && !options.runs(false)) {
        std::cout << "ERROR: the dataset selection holds " << series.size()
                  << " (time point, channel) pairs; give --pair k with --weights, --slabs or --assemble" << std::endl;
        return tarvane::exitCode(tarvane::status::refusedParameters);
    } else if (series.size() > 1) {
        status = fuseDatasetSeries(args.parameterFile, series, [&](fusionRun& r) {
            return fuseRun(r, args, options, t_psf);
        });
    } else {
        fusionRun r;
        status = readParameters(r, args.parameterFile);
        if (status == 0)
            status = fuseRun(r, args, options, t_psf);
    }
    if (status > 0)
        return status;
    if (!options.plan)
        printTotalProcessTook(t_start);
    return 0;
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
        [&](const driverArguments& args) { return run(args, options, t_start, t_psf); },
        driverExtraOptions{{"--view", "--slabs", "--pair"}, {"--weights", "--assemble", "--plan"},
                         [&](int n, const char* const* arguments, std::vector<const char*>& positional) {
                             return parseSlabJobOptions(n, arguments, options, positional);
                         }});
}
