// One slab of the z-slab fusion of tarvane_slabs. The output frame is processed in overlapping
// slabs along z; for a slab, each view and its contrast weights (computed once per view, in a
// file) are read only in the box of the source that the slab's planes map to, warped into the
// slab, and the slab is deconvolved block-wise. Host memory thus holds one slab of every view and
// weight array and the box of one view, however large the views and the output are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/fusionRun.h"

// Deconvolves slab number s of r.plan into r.result (extents of the computed frame x and y and the
// plan's slab depth in planes: the plan's guard of unobserved planes, the slab's planes, then
// unobserved planes), reading of each view and of its weights (weightFiles[j]) the boxes the plan
// gives. r holds the parameters, the devices, the PSFs and the plan. Its views and weights are used
// for this slab only and left empty. Debug volumes are named after parameterFile. A step that
// refuses throws tarvane::error.
void deconvolveSlab(fusionRun& r, const std::vector<std::string>& weightFiles, const std::string& parameterFile, int s);
