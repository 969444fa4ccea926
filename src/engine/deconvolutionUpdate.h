// How the deconvolution engine updates the estimate in each iteration.
#pragma once

enum class deconvolutionUpdate {
    // All views' corrections from the same estimate, combined in one multiplicative update.
    standard,
    // The views in turn (ordered subsets): each view's correction, squared, updates the estimate
    // before the next view's is computed, weighted by the view's weight relative to the largest at
    // the voxel.
    sequential
};
