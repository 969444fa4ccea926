// Z-slab driver: fuses the views slab by slab along z, so that host memory holds the PSFs, the full
// result and one slab of every view and weight array instead of the whole warped volumes. The price
// is that every view is read, weighted and warped once per slab.
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>

#include "pipeline/blockPartition.h"
#include "pipeline/driverArguments.h"
#include "pipeline/driverSteps.h"
#include "pipeline/multiGPUblockController.h"
#include "pipeline/processClock.h"
#include "views/resultFileName.h"
#include "views/resultOutput.h"
#include "weights/weigthsBlurryMeasure.h"
#include "pipeline/zSlabPartition.h"

namespace {

// Reads, weights and warps view j and keeps only the planes of the slab, zero-padded to
// slabDims.
int prepareSlabOfView(multiGPUblockController& c, int j, const std::int64_t outDims[3], const zSlab& slab,
                      const std::uint32_t slabDims[3])
{
    std::int64_t t = readClockTicks();
    int status = readView(c, j);
    if (status > 0)
        return status;
    printTook(t);

    t = readClockTicks();
    std::cout << "Calculating constrast weights for view " << j << " in GPU" << std::endl;
    c.calculateWeights(j, c.deviceWithMostMemory());
    printTook(t);

    status = warpView(c, j, outDims);
    if (status > 0)
        return status;
    keepSlabPlanes(c.full_img, j, slab);
    status = warpWeights(c, j, outDims);
    if (status > 0)
        return status;
    keepSlabPlanes(c.full_weights, j, slab);

    if (slab.numPlanes() != slabDims[2]) {
        c.full_img.padView(j, slabDims);
        c.full_weights.padView(j, slabDims);
    }
    return 0;
}

int run(const driverArguments& args, std::int64_t t_start, std::int64_t t_psf)
{
    std::cout << "Reading parameters from XML file" << std::endl;
    multiGPUblockController c(args.parameterFile);
    setWeightThreshold(c.weightThreshold);

    if (c.blockZsize <= 0) {
        std::cout << "ERROR: blockSize is negative. Use tarvane for better performance" << std::endl;
        return 2;
    }
    c.blockZsize = static_cast<std::int32_t>(floorToGoodFFTsize(static_cast<std::uint32_t>(c.blockZsize)));

    c.queryGPUs(args.maxGPUs);
    c.listGPUs();
    int status = requireUsableGPU(c);
    if (status > 0)
        return status;

    std::cout << "We assume view " << 0 << " is the reference. So its affine transformation is just a scalign in Z"
              << std::endl;
    // Views are read only inside the slab loop; their headers are checked here so that a missing
    // file stops the run before any slab is computed.
    std::int64_t referenceDims[3] = {0, 0, 0};
    for (int j = 0; j < c.numViews; ++j) {
        std::int64_t dims[3];
        status = readViewExtents(c, j, j == 0 ? referenceDims : dims);
        if (status > 0)
            return status;
    }
    std::int64_t outDims[3];
    status = outputFrameExtents(referenceDims, c.anisotropyZ, outDims);
    if (status > 0)
        return status;

    std::int64_t maxPSFz = 0;
    for (int i = 0; i < c.numViews; ++i) {
        status = readPSF(c, i);
        if (status > 0)
            return status;
        maxPSFz = std::max(maxPSFz, c.full_psf.dimsVec[i].dims[2]);
        printTook(t_psf);
    }

    roundOutputFrame(c, outDims);
    const std::int64_t plane = outDims[0] * outDims[1];

    const std::int64_t halfPadding = slabHalfPadding(maxPSFz);
    const std::int64_t chunk = slabChunkSize(outDims[2], c.blockZsize, halfPadding);
    if (chunk <= 0) {
        std::cout << "ERROR: chunksize (" << chunk
                  << ") is negative. Please increase the blockZsize attribute or reduce PSF size on Z" << std::endl;
        return 3;
    }
    std::cout << "Maximum PSF block size in Z is " << maxPSFz << " pixels. Code called with Z blocks of size "
              << c.blockZsize << " pixels. Effective number of planes per iteration is " << chunk << std::endl;

    std::unique_ptr<float[]> Jfull(new float[plane * outDims[2]]);
    const std::uint32_t slabDims[3] = {static_cast<std::uint32_t>(outDims[0]), static_cast<std::uint32_t>(outDims[1]),
                                       static_cast<std::uint32_t>(slabDepth(outDims[2], c.blockZsize))};

    int s = 0;
    for (std::int64_t zStart = 0; zStart < outDims[2]; ++s) {
        std::cout << "Processing block in Z with starting useful plane = " << zStart << std::endl;
        const zSlab slab = zSlabAt(zStart, outDims[2], chunk, halfPadding);
        for (int j = 0; j < c.numViews; ++j) {
            status = prepareSlabOfView(c, j, outDims, slab, slabDims);
            if (status > 0)
                return status;
        }

        if (c.verbose > 0) {
            std::cout << "Saving transformed images and weights for all views in file " << args.parameterFile << "*"
                      << std::endl;
            for (int j = 0; j < c.numViews; ++j) {
                c.full_img.writeViewUINT16(slabDebugFileName(args.parameterFile, "img", j, s), j, 4096.0f);
                c.full_weights.writeViewUINT16(slabDebugFileName(args.parameterFile, "weigths", j, s), j, 100.0f);
            }
        }

        c.findMaxBlockPartitionSizeAllGPUs();
        const std::int64_t t = readClockTicks();
        std::cout << "Calculating multiview deconvolution..." << std::endl;
        status = c.runMultiviewDeconvolution(&multiGPUblockController::multiviewDeconvolutionBlockWise);
        if (status > 0)
            return status;
        printTook(t);

        copyClaimedPlanes(Jfull.get(), c.J.get(), plane, slab);
        c.J.reset();
        c.full_img.clear();
        c.full_weights.clear();
        zStart = slab.zNext;
    }

    const std::string name = resultBaseName(c.imgFilename[0], c.prefix, c.numIter, c.lambdaTV) + ".vxs";
    const std::int64_t t = readClockTicks();
    std::cout << "Writing result to " << name << std::endl;
    const std::uint32_t dims[3] = {static_cast<std::uint32_t>(outDims[0]), static_cast<std::uint32_t>(outDims[1]),
                                   static_cast<std::uint32_t>(outDims[2])};
    status = writeVolumeUINT16(name, Jfull.get(), dims, 16384.0f);
    if (status > 0) {
        std::cout << "ERROR: writing result" << std::endl;
        return status;
    }
    printTook(t);
    Jfull.reset();
    printTotalProcessTook(t_start);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::int64_t t_start = readClockTicks();
    const std::int64_t t_psf = readClockTicks();
    // The controller lives inside run(), so it is destroyed on every way out.
    return run(parseDriverArguments(argc, argv, TARVANE_DEFAULT_PARAMETER_FILE), t_start, t_psf);
}
