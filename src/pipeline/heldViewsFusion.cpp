#include "pipeline/heldViewsFusion.h"

#include <array>
#include <iostream>
#include <string>
#include <vector>

#include "pipeline/driverSteps.h"
#include "pipeline/processClock.h"

namespace {

// Brings every view (cubic) and, with contrast weights, every weight array (trilinear) into the
// output frame.
int warpViewsAndWeights(fusionRun& r, const std::int64_t outDims[3], bool contrastWeights)
{
    const int numViews = r.parameters.numViews;
    for (int j = 0; j < numViews; ++j) {
        int status = warpView(r, j, outDims);
        if (status == 0 && contrastWeights)
            status = warpWeights(r, j, outDims);
        if (status > 0)
            return status;
        reportProgress(r.progress, "warps", j + 1, numViews);
    }
    return 0;
}

}  // namespace

int fuseHeldViews(fusionRun& r, std::int64_t frame[3], const heldViewsOptions& options)
{
    const runParameters& p = r.parameters;
    // The output frame and every view's place in it are checked before any weights are computed.
    std::int64_t outDims[3];
    int status = outputFrameExtents(r.full_img.dims(0).dims, p.anisotropyZ, outDims);
    if (status == 0 && options.contrastWeights)
        status = checkZScaleForWeights(p.anisotropyZ);
    if (status > 0)
        return status;
    for (int d = 0; d < 3; ++d)
        frame[d] = outDims[d];
    roundOutputFrame(r, outDims);
    std::vector<std::array<std::int64_t, 3>> viewExtents;
    for (int j = 0; j < p.numViews; ++j) {
        const std::int64_t* d = r.full_img.dims(j).dims;
        viewExtents.push_back({d[0], d[1], d[2]});
    }
    status = checkViewsAgainstFrame(r, viewExtents, outDims, options.contrastWeights);
    if (status > 0)
        return status;

    if (options.contrastWeights) {
        const std::int64_t t = readClockTicks();
        std::cout << "Calculating constrast weights for each view in GPU" << std::endl;
        reportProgress(r.progress, "contrast weights", 0, p.numViews);
        contrastWeights(r).calculateWeightsAllViews(r.devices.GPUinfo);
        reportProgress(r.progress, "contrast weights", p.numViews, p.numViews);
        printTook(t);
    }

    std::cout << "We assume first view is the reference. So its affine transformation is just a scalign in Z"
              << std::endl;
    status = warpViewsAndWeights(r, outDims, options.contrastWeights);
    if (status > 0)
        return status;
    if (options.warped)
        options.warped(r);
    return deconvolveBlocks(r);
}

int deconvolveHeldViews(fusionRun& r)
{
    r.partition = findBestBlockPartitionDimension(r.full_psf);
    return deconvolveBlocks(r);
}
