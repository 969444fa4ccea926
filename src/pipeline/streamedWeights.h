// Contrast weights of a view too large to hold: computed range of planes by range of planes from
// its file and written to a float volume file, never more than a few planes at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/weightsScheduler.h"
#include "plan/zSlabPartition.h"

// The weights of the view in viewFiles (several: their mean), equal bit for bit to the whole-view weights of
// weightsScheduler, written to weightsFile as float32 vxs (raw blocks) with the metadata text
// given, atomically. Runs on device devCUDA in two passes over the view: the first finds the range
// of the unstretched weights that the stretch needs, the second computes them again, stretches
// and writes them. planesPerSlab planes are stored per slab, with the z radius of the smoothing
// read on either side. File failures throw tarvane::error with the volume file statuses.
void writeStreamedWeights(const std::vector<std::string>& viewFiles, const std::string& weightsFile, const std::string& metadata,
                          const weightSettings& settings, int devCUDA, std::int64_t planesPerSlab);
