// Whole-volume driver: fuses all views of a specimen held in host memory at once.
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "backend/error.h"
#include "pipeline/driverArguments.h"
#include "pipeline/driverSteps.h"
#include "pipeline/heldViewsFusion.h"
#include "pipeline/processClock.h"
#include "pipeline/runCheck.h"
#include "driverMain.h"
#include "views/resultFileName.h"

namespace {

std::string debugViewName(const std::string& parameterFile, int j)
{
    return parameterFile + "_debug_img_" + std::to_string(j) + ".vxs";
}

// Every file the run writes: the result (the raw form with its header) and, with verbose, the
// warped views.
std::vector<std::string> outputNames(const runParameters& p, const std::string& parameterFile,
                                     const std::string& baseName)
{
    std::vector<std::string> names;
    if (p.output)
        names = {p.output->file};
    else if (p.saveAsUINT16)
        names = {baseName + ".vxs"};
    else
        names = {baseName + ".raw", baseName + ".raw.txt"};
    for (int j = 0; p.verbose > 0 && j < p.numViews; ++j)
        names.push_back(debugViewName(parameterFile, j));
    return names;
}

int run(const driverArguments& args, std::int64_t t_start)
{
    fusionRun r;
    int status = readParameters(r, args.parameterFile);
    if (status > 0)
        return status;
    const runParameters& p = r.parameters;
    const std::string baseName = resultBaseName(p.imgFilename[0], p.prefix, p.numIter, p.lambdaTV);
    status = refuseOutputsThatAreInputs(r, args.parameterFile, outputNames(p, args.parameterFile, baseName));
    if (status > 0)
        return status;
    // Every view and PSF is read before the plan is made; a file that cannot be read stops the
    // run there, before anything is computed on partial data.
    planSource source = fileSource(r, true, args.maxGPUs);
    std::int64_t t = 0;
    source.view = [&, readView = source.view](int j, volumeExtents& extents) {
        t = readClockTicks();
        return readView(j, extents);
    };
    source.psf = [&, readPSF = source.psf](int j, volumeExtents& extents) {
        const int read = readPSF(j, extents);
        if (read == 0)
            printTook(t);
        return read;
    };
    status = planWholeVolume(r.parameters, source, r.plan);
    if (status > 0)
        return status;

    heldViewsOptions options;
    options.warped = [&](const fusionRun& warped) {
        if (p.verbose <= 0)
            return;
        announceDebugVolumes(args.parameterFile);
        for (int j = 0; j < p.numViews; ++j)
            warped.full_img.writeViewFloat32(debugViewName(args.parameterFile, j), j);
    };
    status = fuseHeldViews(r, options);
    if (status > 0)
        return status;

    if (p.output) {
        writeOutputFile(r, planesOf(r.result.J.get(), r.result.Jsize), r.result.Jsize);
    } else {
        status = writeResult(baseName, baseName + (p.saveAsUINT16 ? ".vxs" : ".raw"), r.result, p.saveAsUINT16);
        if (status > 0)
            return status;
    }
    printTotalProcessTook(t_start);
    return 0;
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
                           statusDriverUsage};
    return driverMain(
        argc, argv, help, checkedDriver::wholeVolume,
        [](const runParameters& p, const std::string& parameterFile, std::size_t) {
            return outputNames(p, parameterFile, resultBaseName(p.imgFilename[0], p.prefix, p.numIter, p.lambdaTV));
        },
        [&](const driverArguments& args) { return run(args, t_start); });
}
