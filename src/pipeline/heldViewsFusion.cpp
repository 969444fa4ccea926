#include "pipeline/heldViewsFusion.h"

#include <array>
#include <iostream>
#include <string>
#include <vector>

#include "pipeline/driverSteps.h"
#include "pipeline/processClock.h"
#include "pipeline/progressReporter.h"

namespace {

// Brings every view (cubic) and, with contrast weights, every weight array (trilinear) into the
// output frame.
int warpViewsAndWeights(fusionRun& r, const std::int64_t outDims[3], bool contrastWeights)
{
    const int numViews = r.parameters.numViews;
    progressReporter progress("Warps", (contrastWeights ? 2.0 : 1.0) * numViews, r.progress);
    for (int j = 0; j < numViews; ++j) {
        int status = warpView(r, j, outDims);
        if (status > 0)
            return status;
        progress.advance(1.0, "view " + std::to_string(j), true);
        if (!contrastWeights)
            continue;
        status = warpWeights(r, j, outDims);
        if (status > 0)
            return status;
        progress.advance(1.0, "weights of view " + std::to_string(j), true);
    }
    return 0;
}

}  // namespace

int fuseHeldViews(fusionRun& r, std::int64_t frame[3], const heldViewsOptions& options)
{
    const runParameters& p = r.parameters;
    // The output frame and every view's place in it are checked before any weights are computed.
    std::vector<std::array<std::int64_t, 3>> viewExtents;
    for (int j = 0; j < p.numViews; ++j) {
        const std::int64_t* d = r.full_img.dims(j).dims;
        viewExtents.push_back({d[0], d[1], d[2]});
    }
    std::int64_t outDims[3];
    int status = placeOutputFrame(r.parameters, viewExtents, outDims);
    if (status == 0 && options.contrastWeights)
        status = checkZScaleForWeights(p.anisotropyZ);
    if (status > 0)
        return status;
    for (int d = 0; d < 3; ++d)
        frame[d] = outDims[d];
    roundOutputFrame(r, outDims);
    status = checkViewsAgainstFrame(r, viewExtents, outDims, options.contrastWeights);
    if (status > 0)
        return status;

    if (options.contrastWeights) {
        const std::int64_t t = readClockTicks();
        std::cout << "Calculating constrast weights for each view in GPU" << std::endl;
        {
            progressReporter progress("Weights", p.numViews, r.progress);
            contrastWeights(r).calculateWeightsAllViews(r.devices.GPUinfo, &progress);
        }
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
    choosePartition(r);
    return deconvolveBlocks(r);
}
