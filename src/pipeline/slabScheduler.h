// The z-slab fusion of tarvane_slabs: the output frame is processed in overlapping slabs along z,
// so that host memory holds the PSFs, the full result and one slab of every view and weight array
// instead of the whole warped volumes. For every slab each view is read, weighted and warped again
// and cut to the slab's planes; the slab is deconvolved block-wise and the planes it claims go into
// the full result.
#pragma once

#include <cstdint>
#include <string>

#include "pipeline/fusionRun.h"

// Fuses the output frame of extents outDims in slabs of r.parameters.blockZsize planes that claim
// chunk planes each (the first halfPadding more) into full (allocated here). r holds the parameters,
// the devices, the PSFs and the partition; its views, weights and result are used for one slab at a
// time and left empty. Debug volumes are named after parameterFile. Returns 0 or the status of the
// step that failed, after its "ERROR: " line.
int fuseSlabs(fusionRun& r, const std::string& parameterFile, const std::int64_t outDims[3], std::int64_t chunk,
              std::int64_t halfPadding, fusedVolume& full);
