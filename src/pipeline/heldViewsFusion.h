// The fusion of views held in host memory, from the views and PSFs as given to the fused result:
// the steps of tarvane after reading, shared by the program (views read from files) and the
// Python package (views handed over as arrays).
#pragma once

#include <cstdint>
#include <functional>

#include "pipeline/fusionRun.h"

struct heldViewsOptions {
    // false: the views are averaged without contrast weights (none are computed or warped).
    bool contrastWeights = true;
    // Called once every view (and weight array) is in the output frame, before the deconvolution.
    std::function<void(const fusionRun&)> warped;
};

// The plan's source of views and PSFs held in r (full_img, full_psf, PSFs prepared, devices
// found): their extents; view 0's voxel size 1 x 1 x 1; no file identities.
planSource heldSource(fusionRun& r, bool contrastWeights);

// Fuses the views in r.full_img (view frames, as read) with the PSFs in r.full_psf as r.plan
// (planWholeVolume) says, by the settings and matrices of r.parameters: the contrast weights (with
// options.contrastWeights), the warps into the frame and the block-wise deconvolution into
// r.result, which has the extents the frame is computed in (r.plan.outDims). Progress lines as
// tarvane prints them. A step that refuses throws tarvane::error.
void fuseHeldViews(fusionRun& r, const heldViewsOptions& options = {});

// Deconvolves views already in one frame (r.full_img, with r.full_weights when it holds a weight
// array per view, two views or more) with the PSFs in r.full_psf into r.result, blocks along the
// dimension where the PSFs are shortest.
void deconvolveHeldViews(fusionRun& r);
