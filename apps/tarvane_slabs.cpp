// Z-slab driver: fuses the views slab by slab along z, so that host memory holds the PSFs, the full
// result and one slab of every view and weight array instead of the whole warped volumes. The price
// is that every view is read, weighted and warped once per slab.
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>

#include "backend/error.h"
#include "pipeline/driverArguments.h"
#include "pipeline/driverSteps.h"
#include "pipeline/processClock.h"
#include "pipeline/slabScheduler.h"
#include "pipeline/zSlabPartition.h"
#include "standardOptions.h"
#include "views/resultFileName.h"

namespace {

int run(const driverArguments& args, std::int64_t t_start, std::int64_t t_psf)
{
    fusionRun r;
    int status = readParameters(r, args.parameterFile);
    if (status > 0)
        return status;
    runParameters& p = r.parameters;
    if (p.blockZsize <= 0) {
        std::cout << "ERROR: blockSize is negative. Use tarvane for better performance" << std::endl;
        return 2;
    }
    p.blockZsize = static_cast<std::int32_t>(floorToGoodFFTsize(static_cast<std::uint32_t>(p.blockZsize)));
    status = findDevices(r, args.maxGPUs);
    if (status > 0)
        return status;

    std::cout << "We assume view " << 0 << " is the reference. So its affine transformation is just a scalign in Z"
              << std::endl;
    // Views are read only inside the slab loop; their headers are checked here so that a missing
    // file stops the run before any slab is computed.
    std::int64_t referenceDims[3] = {0, 0, 0};
    for (int j = 0; j < p.numViews; ++j) {
        std::int64_t dims[3];
        status = readViewExtents(r, j, j == 0 ? referenceDims : dims);
        if (status > 0)
            return status;
    }
    std::int64_t outDims[3];
    status = outputFrameExtents(referenceDims, p.anisotropyZ, outDims);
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

    const std::int64_t halfPadding = slabHalfPadding(maxPSFz);
    const std::int64_t chunk = slabChunkSize(outDims[2], p.blockZsize, halfPadding);
    if (chunk <= 0) {
        std::cout << "ERROR: chunksize (" << chunk
                  << ") is negative. Please increase the blockZsize attribute or reduce PSF size on Z" << std::endl;
        return 3;
    }
    std::cout << "Maximum PSF block size in Z is " << maxPSFz << " pixels. Code called with Z blocks of size "
              << p.blockZsize << " pixels. Effective number of planes per iteration is " << chunk << std::endl;

    fusedVolume full;
    status = fuseSlabs(r, args.parameterFile, outDims, chunk, halfPadding, full);
    if (status > 0)
        return status;

    if (p.output) {
        writeOutputFile(r, full, frame);
    } else {
        const std::string name = resultBaseName(p.imgFilename[0], p.prefix, p.numIter, p.lambdaTV) + ".vxs";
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
    if (const std::optional<int> answered = answerStandardOptions(help, argc, argv))
        return *answered;
    // The run state lives inside run(), so it is released on every way out.
    return tarvane::runReportingErrors(
        [&] { return run(parseDriverArguments(argc, argv, TARVANE_DEFAULT_PARAMETER_FILE), t_start, t_psf); });
}
