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
    // A reference, not a copy: the callback and the choice of output below read the parameters as
    // they stand at that moment, after planning.
    const runParameters& p = r.parameters;
    const std::string baseName = resultBaseName(p.imgFilename[0], p.prefix, p.numIter, p.lambdaTV);
    // Checked before any view is read, so a run whose result would overwrite one of its inputs
    // stops early.
    refuseOutputsThatAreInputs(r, args.parameterFile, wholeVolumeOutputs(p, args.parameterFile));
    // Every view and PSF is read before the plan is made; a file that cannot be read stops the
    // run there, before anything is computed on partial data.
    planSource source = fileSource(r, true, args.maxGPUs);
    std::int64_t t = 0;
    // The init-capture keeps a copy of the original reader. Calling source.view inside its own
    // replacement would recurse without end.
    source.view = [&, readView = source.view](int j, volumeExtents& extents) {
        t = readClockTicks();
        readView(j, extents);
    };
    // t is shared by the two wrappers: the view reader sets it and the PSF reader reports the time
    // since, so the figure covers a view together with its PSF as long as the PSF is read right
    // after the view.
    source.psf = [&, readPSF = source.psf](int j, volumeExtents& extents) {
        readPSF(j, extents);
        printTook(t);
    };
    planWholeVolume(r.parameters, source, r.plan);
    refuseBackgroundAboveViews(r);
    printPlanWarnings(r);

    heldViewsOptions options;
    // Debug volumes are written from inside the fusion, through this callback, and only when
    // verbose is above 0.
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

// Several entries in the series mean one fuse call per run that fuseDatasetSeries hands over; with
// one or none, a single run is read and fused here. The total time is printed once, after all of
// them.
void run(const driverArguments& args, std::int64_t t_start)
{
    const std::vector<std::pair<int, int>> series = datasetSeriesOf(args.parameterFile);
    if (series.size() > 1) {
        fuseDatasetSeries(args.parameterFile, series, [&](fusionRun& r) { fuse(r, args); });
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
    // Taken before the command line is parsed, so the reported total includes that work. The run
    // lambda refers to this variable, which outlives driverMain.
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
