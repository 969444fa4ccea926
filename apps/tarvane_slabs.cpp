// Z-slab driver: fuses the views slab by slab along z, so that host memory holds the PSFs and one
// slab of every view and weight array, never a whole view or the whole result. The weights are
// computed once per view into part files, each slab reads only the boxes of the views it needs
// and leaves its planes in a part file, and the parts are assembled into the result. Options run
// these steps as separate jobs (see slabJobs.h).
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "backend/error.h"
#include "pipeline/driverArguments.h"
#include "pipeline/driverSteps.h"
#include "pipeline/processClock.h"
#include "pipeline/slabJobs.h"
#include "pipeline/zSlabPartition.h"
#include "views/resultFileName.h"

namespace {

int run(const driverArguments& args, const slabJobOptions& options, std::int64_t t_start, std::int64_t t_psf)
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

    slabPlan plan{{outDims[0], outDims[1], outDims[2]},
                  slabDepth(outDims[2], p.blockZsize),
                  planZSlabs(outDims[2], chunk, halfPadding)};
    const std::string name = resultBaseName(p.imgFilename[0], p.prefix, p.numIter, p.lambdaTV) + ".vxs";
    status = runSlabJobs(r, args.parameterFile, name, options, plan);
    if (status > 0)
        return status;
    printTotalProcessTook(t_start);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    useSlabJobHeap();
    const std::int64_t t_start = readClockTicks();
    const std::int64_t t_psf = readClockTicks();
    // The run state lives inside run(), so it is released on every way out.
    return tarvane::runReportingErrors([&] {
        std::vector<const char*> positional;
        const slabJobOptions options = parseSlabJobOptions(argc, argv, positional);
        const driverArguments args = parseDriverArguments(static_cast<int>(positional.size()), positional.data(),
                                                          TARVANE_DEFAULT_PARAMETER_FILE);
        return run(args, options, t_start, t_psf);
    });
}
