/*
 * Takes views already in host memory to the fused result. heldSource wraps a run as the planner's
 * source of extents, devices and memory. fuseHeldViews expects r.plan to be filled: it computes
 * contrast weights on the views as read, warps views and weights into the output frame, then
 * deconvolves in blocks. deconvolveHeldViews skips the warps and makes its own plan first.
 */
#include "pipeline/heldViewsFusion.h"

#include <array>
#include <iostream>
#include <string>
#include <vector>

#include "backend/hostMemory.h"
#include "pipeline/driverSteps.h"
#include "pipeline/processClock.h"
#include "pipeline/progressReporter.h"

namespace {

// Brings every view (cubic) and, with contrast weights, every weight array (trilinear) into the
// output frame.
void warpViewsAndWeights(fusionRun& r, const std::int64_t outDims[3], bool contrastWeights)
{
    const int numViews = r.parameters.numViews;
    // One unit per warp: 3 views with contrast weights give a total of 6, without them 3.
    progressReporter progress("Warps", (contrastWeights ? 2.0 : 1.0) * numViews, r.progress);
    for (int j = 0; j < numViews; ++j) {
        warpView(r, j, outDims);
        progress.advance(1.0, "view " + std::to_string(j), true);
        if (!contrastWeights)
            continue;
        warpWeights(r, j, outDims);
        progress.advance(1.0, "weights of view " + std::to_string(j), true);
    }
}

}  // namespace

planSource heldSource(fusionRun& r, bool contrastWeights)
{
    const auto extentsOf = [](const multiviewImage<float>& volumes, int j, volumeExtents& extents) {
        const std::int64_t* d = volumes.dims(static_cast<std::size_t>(j)).dims;
        extents = {d[0], d[1], d[2]};
    };
    // The callbacks capture r by reference and read it when called, so the source must not outlive
    // r.
    planSource source;
    source.devices = [&r](std::vector<GPUrecord>& devices) { devices = r.devices.GPUinfo; };
    source.view = [&r, extentsOf](int j, volumeExtents& extents) { extentsOf(r.full_img, j, extents); };
    source.psf = [&r, extentsOf](int j, volumeExtents& extents) { extentsOf(r.full_psf, j, extents); };
    source.viewZeroVoxelSize = [] { return statedVoxelSize{}; };
    // Adds what r already holds to what is usable now, so the views in memory do not count against
    // the plan.
    source.hostMemory = [&r] { return hostMemory::usableBytes() + heldHostBytes(r); };
    source.contrastWeights = contrastWeights;
    return source;
}

void fuseHeldViews(fusionRun& r, const heldViewsOptions& options)
{
    const runParameters& p = r.parameters;
    const std::int64_t* outDims = r.plan.outDims.data();
    if (options.contrastWeights) {
        const std::int64_t t = readClockTicks();
        std::cout << "Calculating constrast weights for each view in GPU" << std::endl;
        {
            // The inner scope ends the reporter before printTook, so a bar still drawn is cleared
            // before the timing line.
            progressReporter progress("Weights", p.numViews, r.progress);
            contrastWeights(r).calculateWeightsAllViews(r.plan.deviceRecords(), &progress);
        }
        printTook(t);
    }

    std::cout << "We assume first view is the reference. So its affine transformation is just a scalign in Z"
              << std::endl;
    warpViewsAndWeights(r, outDims, options.contrastWeights);
    if (options.warped)
        options.warped(r);
    deconvolveBlocks(r);
}

void deconvolveHeldViews(fusionRun& r)
{
    // Fills r.plan from the held volumes; it must come before deconvolveBlocks, which works on r.
    planHeldFrame(r.parameters, heldSource(r, true), r.plan);
    deconvolveBlocks(r);
}
