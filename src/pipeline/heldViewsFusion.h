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

// Fuses the views in r.full_img (view frames, as read) with the PSFs in r.full_psf by the settings
// and matrices of r.parameters on the devices of r: the output frame and the refusals of views
// that cannot be fused in it, the contrast weights, the warps into the frame and the block-wise
// deconvolution into r.result. frame receives the output frame's extents (x, y, z) before they
// are rounded to FFT-friendly sizes; r.result has the rounded ones. Progress lines as tarvane
// prints them. Returns 0, or the status of the step that refused after its "ERROR: " line.
int fuseHeldViews(fusionRun& r, std::int64_t frame[3], const heldViewsOptions& options = {});

// Deconvolves views already in one frame (r.full_img, with r.full_weights when it holds a weight
// array per view, two views or more) with the PSFs in r.full_psf into r.result, blocks along the
// dimension where the PSFs are shortest.
int deconvolveHeldViews(fusionRun& r);
