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
void fuseRun(fusionRun& r, const driverArguments& args, const slabJobOptions& options, std::int64_t t_psf)
{
    runParameters& p = r.parameters;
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
}

// One pair of a dataset series, as a job of a series on a cluster: a result finished earlier from
// the same inputs and settings is kept, whatever step is asked.
void fuseOnePair(const driverArguments& args, const slabJobOptions& options, std::int64_t t_psf,
                 const std::vector<std::pair<int, int>>& series)
{
    if (series.empty())
        tarvane::fail(tarvane::status::refusedParameters,
                      "ERROR: --pair goes with a parameter file whose dataset element selects (time point, channel) "
                      "pairs");
    if (options.pair >= static_cast<std::int64_t>(series.size()))
        tarvane::fail(tarvane::status::refusedParameters, "ERROR: --pair ", options.pair,
                      " asked of a dataset selection of ", series.size(), " (time point, channel) pairs (0 to ",
                      series.size() - 1, ")");
    fusionRun r;
    r.parameters.datasetPair = series[static_cast<std::size_t>(options.pair)];
    readParameters(r, args.parameterFile);
    const std::string result = slabResultName(r.parameters);
    // As the series marks its results: from the parameters as read, before the plan fills them in.
    const std::string fingerprint = resultFingerprint(r.parameters);
    if (!options.plan && isFinishedResult(result, fingerprint)) {
        std::cout << "Kept " << result << " (finished earlier from the same inputs and settings)" << std::endl;
        return;
    }
    fuseRun(r, args, options, t_psf);
    if (!options.plan && options.runs(options.assemble))
        markFinishedResult(result, fingerprint);
}

void run(const driverArguments& args, const slabJobOptions& options, std::int64_t t_start, std::int64_t t_psf)
{
    const std::vector<std::pair<int, int>> series = datasetSeriesOf(args.parameterFile);
    if (options.pair >= 0) {
        fuseOnePair(args, options, t_psf, series);
    } else if (series.size() > 1 && options.plan) {
        std::cout << "pairs " << series.size() << std::endl;
        slabJobOptions first = options;
        first.pair = 0;
        fuseOnePair(args, first, t_psf, series);
    } else if (series.size() > 1 && !options.runs(false)) {
        tarvane::fail(tarvane::status::refusedParameters, "ERROR: the dataset selection holds ", series.size(),
                      " (time point, channel) pairs; give --pair k with --weights, --slabs or --assemble");
    } else if (series.size() > 1) {
        fuseDatasetSeries(args.parameterFile, series, [&](fusionRun& r) { fuseRun(r, args, options, t_psf); });
    } else {
        fusionRun r;
        readParameters(r, args.parameterFile);
        fuseRun(r, args, options, t_psf);
    }
    if (!options.plan)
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
        driverExtraOptions{{"--view", "--slabs", "--pair"}, {"--weights", "--assemble", "--plan"},
                         [&](int n, const char* const* arguments, std::vector<const char*>& positional) {
                             return parseSlabJobOptions(n, arguments, options, positional);
                         }});
}
