#include "pipeline/slabScheduler.h"

#include <iostream>

#include "backend/error.h"
#include "pipeline/driverSteps.h"
#include "pipeline/processClock.h"
#include "pipeline/progressReporter.h"
#include "pipeline/zSlabPartition.h"

namespace {

// Reads, weights and warps view j and keeps only the planes of the slab, zero-padded to
// slabDims.
int prepareSlabOfView(fusionRun& r, int j, const std::int64_t outDims[3], const zSlab& slab,
                      const std::uint32_t slabDims[3])
{
    std::int64_t t = readClockTicks();
    int status = readView(r, j);
    if (status > 0)
        return status;
    printTook(t);

    t = readClockTicks();
    std::cout << "Calculating constrast weights for view " << j << " in GPU" << std::endl;
    contrastWeights(r).calculateWeights(j, r.devices.deviceWithMostMemory());
    printTook(t);

    status = warpView(r, j, outDims);
    if (status > 0)
        return status;
    r.full_img.keepPlanes(j, slab.lowerBound, slab.numPlanes());
    status = warpWeights(r, j, outDims);
    if (status > 0)
        return status;
    r.full_weights.keepPlanes(j, slab.lowerBound, slab.numPlanes());

    if (slab.numPlanes() != slabDims[2]) {
        r.full_img.padView(j, slabDims);
        r.full_weights.padView(j, slabDims);
    }
    return 0;
}

}  // namespace

int fuseSlabs(fusionRun& r, const std::string& parameterFile, const std::int64_t outDims[3], std::int64_t chunk,
              std::int64_t halfPadding, fusedVolume& full)
{
    const std::int64_t plane = outDims[0] * outDims[1];
    for (int d = 0; d < 3; ++d)
        full.Jsize[d] = static_cast<std::uint32_t>(outDims[d]);
    full.J = tarvane::allocateHostArray<float>(static_cast<std::uint64_t>(plane * outDims[2]), "fused result");
    const std::uint32_t slabDims[3] = {
        static_cast<std::uint32_t>(outDims[0]), static_cast<std::uint32_t>(outDims[1]),
        static_cast<std::uint32_t>(slabDepth(outDims[2], r.parameters.blockZsize))};

    const std::size_t numSlabs = planZSlabs(outDims[2], chunk, halfPadding).size();
    progressReporter progress("Slabs", static_cast<double>(numSlabs));
    int s = 0;
    for (std::int64_t zStart = 0; zStart < outDims[2]; ++s) {
        std::cout << "Processing block in Z with starting useful plane = " << zStart << std::endl;
        const zSlab slab = zSlabAt(zStart, outDims[2], chunk, halfPadding);
        for (int j = 0; j < r.parameters.numViews; ++j) {
            const int status = prepareSlabOfView(r, j, outDims, slab, slabDims);
            if (status > 0)
                return status;
        }

        if (r.parameters.verbose > 0) {
            announceDebugVolumes(parameterFile);
            for (int j = 0; j < r.parameters.numViews; ++j) {
                r.full_img.writeViewUINT16(slabDebugFileName(parameterFile, "img", j, s), j, 4096.0f);
                r.full_weights.writeViewUINT16(slabDebugFileName(parameterFile, "weigths", j, s), j, 100.0f);
            }
        }

        const int status = deconvolveBlocks(r);
        if (status > 0)
            return status;
        copyClaimedPlanes(full.J.get(), r.result.J.get(), plane, slab);
        r.result.J.reset();
        r.full_img.clear();
        r.full_weights.clear();
        zStart = slab.zNext;
        progress.advance(1.0, "slab " + std::to_string(s + 1) + " of " + std::to_string(numSlabs) + " done", true);
    }
    return 0;
}
