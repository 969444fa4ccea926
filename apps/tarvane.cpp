// Whole-volume driver: fuses all views of a specimen held in host memory at once.
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/error.h"
#include "pipeline/driverArguments.h"
#include "pipeline/driverOutputs.h"
#include "pipeline/driverSteps.h"
#include "pipeline/heldViewsFusion.h"
#include "pipeline/processClock.h"
#include "pipeline/runCheck.h"
#include "pipeline/seriesResults.h"
#include "plan/datasetViews.h"
#include "driverMain.h"
#include "views/resultFileName.h"

namespace {

// One fusion of the views r.parameters names, their parameters read.
void fuse(fusionRun& r, const driverArguments& args)
{
    const runParameters& p = r.parameters;
    const std::string baseName = resultBaseName(p.imgFilename[0], p.prefix, p.numIter, p.lambdaTV);
    refuseOutputsThatAreInputs(r, args.parameterFile, wholeVolumeOutputs(p, args.parameterFile));
    // Every view and PSF is read before the plan is made; a file that cannot be read stops the
    // run there, before anything is computed on partial data.
    planSource source = fileSource(r, true, args.maxGPUs);
    std::int64_t t = 0;
    source.view = [&, readView = source.view](int j, volumeExtents& extents) {
        t = readClockTicks();
        readView(j, extents);
    };
    source.psf = [&, readPSF = source.psf](int j, volumeExtents& extents) {
        readPSF(j, extents);
        printTook(t);
    };
    planWholeVolume(r.parameters, source, r.plan);
    refuseBackgroundAboveViews(r);
    printPlanWarnings(r);

    heldViewsOptions options;
    options.warped = [&](const fusionRun& warped) {
        if (p.verbose <= 0)
            return;
        announceDebugVolumes(args.parameterFile);
        for (int j = 0; j < p.numViews; ++j)
            warped.full_img.writeViewFloat32(debugViewName(args.parameterFile, j), j);
    };
    fuseHeldViews(r, options);

    if (p.output)
        writeOutputFile(r, planesOf(r.result.J.get(), r.result.Jsize), r.result.Jsize);
    else
        writeResult(baseName, baseName + (p.saveAsUINT16 ? ".vxs" : ".raw"), r.result, p.saveAsUINT16);
}

// Every (time point, channel) of a dataset series, each a fusion of its own into the output name
// with {t} and {c} filled in. Results an earlier run finished from the same inputs and settings are
// kept, so a stopped series resumes where it stopped.
void fuseSeries(const driverArguments& args, const std::vector<std::pair<int, int>>& series)
{
    const std::int64_t start = readClockTicks();
    std::size_t computed = 0;
    for (std::size_t k = 0; k < series.size(); ++k) {
        const auto [timepoint, channel] = series[k];
        fusionRun r;
        r.parameters.datasetPair = series[k];
        readParameters(r, args.parameterFile);
        const std::string fingerprint = resultFingerprint(r.parameters);
        const std::string& result = r.parameters.output->file;
        std::cout << "Time point " << timepoint << ", channel " << channel << ": " << k + 1 << " of " << series.size();
        if (isFinishedResult(result, fingerprint)) {
            std::cout << ", kept " << result << " (finished earlier from the same inputs and settings)" << std::endl;
            continue;
        }
        if (computed > 0) {
            // The pairs still to fuse at the mean time of those fused so far.
            const double secondsPerPair = (readClockTicks() - start) / 1e7 / static_cast<double>(computed);
            std::cout << ", about " << static_cast<long long>(secondsPerPair * static_cast<double>(series.size() - k))
                      << " s left";
        }
        std::cout << std::endl;
        fuse(r, args);
        markFinishedResult(result, fingerprint);
        ++computed;
    }
}

void run(const driverArguments& args, std::int64_t t_start)
{
    const std::vector<std::pair<int, int>> series = datasetSeriesOf(args.parameterFile);
    if (series.size() > 1) {
        fuseSeries(args, series);
    } else {
        fusionRun r;
        readParameters(r, args.parameterFile);
        fuse(r, args);
    }
    printTotalProcessTook(t_start);
}

}  // namespace

int main(int argc, char** argv)
{
    const std::int64_t t_start = readClockTicks();
    const programHelp help{"tarvane",
                           driverHelpText("tarvane",
                                          "Fuses the views a parameter file names into one deconvolved volume, "
                                          "holding every view,\nweight array and PSF in host memory at once.\n",
                                          TARVANE_DEFAULT_PARAMETER_FILE),
                           tarvane::status::refusedParameters};
    return driverMain(
        argc, argv, help, checkedDriver::wholeVolume,
        [](const runParameters& p, const std::string& parameterFile, std::size_t) {
            return wholeVolumeOutputs(p, parameterFile);
        },
        [&](const driverArguments& args) { run(args, t_start); });
}
