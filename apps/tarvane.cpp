// Whole-volume driver: fuses all views of a specimen held in host memory at once.
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>

#include "backend/error.h"
#include "pipeline/driverArguments.h"
#include "pipeline/driverSteps.h"
#include "pipeline/processClock.h"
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
    for (int j = 0; j < r.parameters.numViews; ++j) {
        int status = warpView(r, j, outDims);
        if (status == 0)
            status = warpWeights(r, j, outDims);
        if (status > 0)
            return status;
    }
    return 0;
}

int run(const driverArguments& args, std::int64_t t_start)
{
    fusionRun r;
    int status = readParameters(r, args.parameterFile);
    if (status == 0)
        status = findDevices(r, args.maxGPUs);
    if (status == 0)
        status = readViewsAndPSFs(r);
    if (status > 0)
        return status;
    const runParameters& p = r.parameters;

    const std::int64_t t = readClockTicks();
    std::cout << "Calculating constrast weights for each view in GPU" << std::endl;
    contrastWeights(r).calculateWeightsAllViews(r.devices.GPUinfo);
    printTook(t);

    std::cout << "We assume first view is the reference. So its affine transformation is just a scalign in Z"
              << std::endl;
    std::int64_t outDims[3];
    status = outputFrameExtents(r.full_img.dims(0).dims, p.anisotropyZ, outDims);
    if (status > 0)
        return status;
    const std::int64_t frame[3] = {outDims[0], outDims[1], outDims[2]};
    roundOutputFrame(r, outDims);
    status = warpViewsAndWeights(r, outDims);
    if (status > 0)
        return status;

    if (p.verbose > 0) {
        announceDebugVolumes(args.parameterFile);
        for (int j = 0; j < p.numViews; ++j)
            r.full_img.writeViewFloat32(args.parameterFile + "_debug_img_" + std::to_string(j) + ".vxs", j);
    }

    status = deconvolveBlocks(r);
    if (status > 0)
        return status;

    if (p.output) {
        writeOutputFile(r, r.result, frame);
    } else {
        const std::string baseName = resultBaseName(p.imgFilename[0], p.prefix, p.numIter, p.lambdaTV);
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
    if (const std::optional<int> answered = answerStandardOptions(help, argc, argv))
        return *answered;
    // The run state lives inside run(), so it is released on every way out.
    return tarvane::runReportingErrors(
        [&] { return run(parseDriverArguments(argc, argv, TARVANE_DEFAULT_PARAMETER_FILE), t_start); });
}
