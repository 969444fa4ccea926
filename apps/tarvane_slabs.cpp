// Z-slab driver: fuses the views slab by slab along z, so that host memory holds the PSFs, the full
// result and one slab of every view and weight array instead of the whole warped volumes. The price
// is that every view is read, weighted and warped once per slab.
#include <algorithm>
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
#include "pipeline/runCheck.h"
#include "pipeline/slabScheduler.h"
#include "pipeline/zSlabPartition.h"
#include "driverMain.h"
#include "views/resultFileName.h"

namespace {

// Every file the run writes: the result and, with verbose, each slab's warped views and weights.
std::vector<std::string> outputNames(const runParameters& p, const std::string& parameterFile,
                                     const std::string& resultName, std::size_t numSlabs)
{
    std::vector<std::string> names = {resultName};
    for (std::size_t s = 0; p.verbose > 0 && s < numSlabs; ++s)
        for (int j = 0; j < p.numViews; ++j)
            for (const char* kind : {"img", "weigths"})
                names.push_back(slabDebugFileName(parameterFile, kind, j, static_cast<int>(s)));
    return names;
}

// The default result: always a 16-bit vxs file.
std::string slabResultName(const runParameters& p)
{
    return resultBaseName(p.imgFilename[0], p.prefix, p.numIter, p.lambdaTV) + ".vxs";
}

int run(const driverArguments& args, std::int64_t t_start, std::int64_t t_psf)
{
    fusionRun r;
    int status = readParameters(r, args.parameterFile);
    if (status > 0)
        return status;
    runParameters& p = r.parameters;
    status = settleSlabLength(p);
    if (status == 0)
        status = findDevices(r, args.maxGPUs);
    if (status > 0)
        return status;

    std::cout << "We assume view " << 0 << " is the reference. So its affine transformation is just a scalign in Z"
              << std::endl;
    // Views are read only inside the slab loop; their headers are checked here so that a missing
    // file stops the run before any slab is computed.
    std::vector<std::array<std::int64_t, 3>> viewExtents(static_cast<std::size_t>(p.numViews));
    for (int j = 0; j < p.numViews; ++j) {
        status = readViewExtents(r, j, viewExtents[j].data());
        if (status > 0)
            return status;
    }
    std::int64_t outDims[3];
    status = placeOutputFrame(p, viewExtents, outDims);
    if (status == 0)
        status = checkZScaleForWeights(p.anisotropyZ);
    if (status > 0)
        return status;
    const std::int64_t frame[3] = {outDims[0], outDims[1], outDims[2]};

    std::int64_t maxPSFz = 0;
    for (int i = 0; i < p.numViews; ++i) {
        status = readPSF(r, i);
        if (status > 0)
            return status;
        maxPSFz = std::max(maxPSFz, r.full_psf.dims(i).dims[2]);
        printTook(t_psf);
    }
    roundOutputFrame(r, outDims);
    status = checkViewsAgainstFrame(r, viewExtents, outDims);
    if (status > 0)
        return status;

    std::int64_t halfPadding = 0, chunk = 0;
    status = planSlabOverlap(p, outDims[2], maxPSFz, halfPadding, chunk);
    if (status > 0)
        return status;

    const std::string name = slabResultName(p);
    const std::size_t numSlabs = planZSlabs(outDims[2], chunk, halfPadding).size();
    status = refuseOutputsThatAreInputs(r, args.parameterFile, outputNames(p, args.parameterFile, name, numSlabs));
    if (status > 0)
        return status;

    fusedVolume full;
    status = fuseSlabs(r, args.parameterFile, outDims, chunk, halfPadding, full);
    if (status > 0)
        return status;

    if (p.output) {
        writeOutputFile(r, full, frame);
    } else {
        status = writeResult(name, name, full, true);
        if (status > 0)
            return status;
    }
    full.J.reset();
    printTotalProcessTook(t_start);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::int64_t t_start = readClockTicks();
    const std::int64_t t_psf = readClockTicks();
    const programHelp help{
        "tarvane_slabs",
        driverHelpText("tarvane_slabs",
                       "Fuses the views a parameter file names into one deconvolved volume slab by slab along z, "
                       "so that\nhost memory holds the PSFs, the result and one slab of every view and weight "
                       "array; every view\nis read, weighted and warped once per slab. The parameter file must "
                       "set blockZsize.\n",
                       TARVANE_DEFAULT_PARAMETER_FILE),
        statusDriverUsage};
    return driverMain(
        argc, argv, help, checkedDriver::slabs,
        [](const runParameters& p, const std::string& parameterFile, std::size_t numSlabs) {
            return outputNames(p, parameterFile, slabResultName(p), numSlabs);
        },
        [&](const driverArguments& args) { return run(args, t_start, t_psf); });
}
