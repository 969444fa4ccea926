// Whole-volume driver: fuses all views of a specimen held in host memory at once.
#include <array>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "backend/error.h"
#include "pipeline/driverArguments.h"
#include "pipeline/driverSteps.h"
#include "pipeline/processClock.h"
#include "pipeline/progressReporter.h"
#include "pipeline/runCheck.h"
#include "standardOptions.h"
#include "views/resultFileName.h"

namespace {

// Every view and PSF is read; a file that cannot be read stops the run here, before anything is
// computed on partial data.
int readViewsAndPSFs(fusionRun& r)
{
    for (int i = 0; i < r.parameters.numViews; ++i) {
        const std::int64_t t = readClockTicks();
        int status = readView(r, i);
        if (status == 0)
            status = readPSF(r, i);
        if (status > 0)
            return status;
        printTook(t);
    }
    return 0;
}

// Brings every view (cubic) and weight array (trilinear) into the output frame.
int warpViewsAndWeights(fusionRun& r, const std::int64_t outDims[3])
{
    progressReporter progress("Warps", 2.0 * r.parameters.numViews);
    for (int j = 0; j < r.parameters.numViews; ++j) {
        int status = warpView(r, j, outDims);
        if (status > 0)
            return status;
        progress.advance(1.0, "view " + std::to_string(j), true);
        status = warpWeights(r, j, outDims);
        if (status > 0)
            return status;
        progress.advance(1.0, "weights of view " + std::to_string(j), true);
    }
    return 0;
}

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
    if (status == 0)
        status = findDevices(r, args.maxGPUs);
    if (status == 0)
        status = readViewsAndPSFs(r);
    if (status > 0)
        return status;

    // The output frame and every view's place in it are checked before any weights are computed.
    std::vector<std::array<std::int64_t, 3>> viewExtents;
    for (int j = 0; j < p.numViews; ++j) {
        const std::int64_t* d = r.full_img.dims(j).dims;
        viewExtents.push_back({d[0], d[1], d[2]});
    }
    std::int64_t outDims[3];
    status = placeOutputFrame(r.parameters, viewExtents, outDims);
    if (status == 0)
        status = checkZScaleForWeights(p.anisotropyZ);
    if (status > 0)
        return status;
    const std::int64_t frame[3] = {outDims[0], outDims[1], outDims[2]};
    roundOutputFrame(r, outDims);
    status = checkViewsAgainstFrame(r, viewExtents, outDims);
    if (status > 0)
        return status;

    const std::int64_t t = readClockTicks();
    std::cout << "Calculating constrast weights for each view in GPU" << std::endl;
    {
        progressReporter progress("Weights", p.numViews);
        contrastWeights(r).calculateWeightsAllViews(r.devices.GPUinfo, &progress);
    }
    printTook(t);

    std::cout << "We assume first view is the reference. So its affine transformation is just a scalign in Z"
              << std::endl;
    status = warpViewsAndWeights(r, outDims);
    if (status > 0)
        return status;

    if (p.verbose > 0) {
        announceDebugVolumes(args.parameterFile);
        for (int j = 0; j < p.numViews; ++j)
            r.full_img.writeViewFloat32(debugViewName(args.parameterFile, j), j);
    }

    status = deconvolveBlocks(r);
    if (status > 0)
        return status;

    if (p.output) {
        writeOutputFile(r, r.result, frame);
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
    if (const std::optional<int> answered = answerStandardOptions(help, argc, argv, {"--check"}))
        return *answered;
    const driverArguments args = parseDriverArguments(argc, argv, TARVANE_DEFAULT_PARAMETER_FILE);
    if (args.check)
        return tarvane::runReportingErrors([&] {
            return checkRun(args.parameterFile, args.maxGPUs, checkedDriver::wholeVolume,
                            [](const runParameters& p, const std::string& parameterFile, std::size_t) {
                                return outputNames(p, parameterFile,
                                                   resultBaseName(p.imgFilename[0], p.prefix, p.numIter, p.lambdaTV));
                            });
        });
    // The run state lives inside run(), so it is released on every way out.
    return tarvane::runReportingErrors([&] { return run(args, t_start); });
}
