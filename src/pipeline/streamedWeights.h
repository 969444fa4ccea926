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
// given, atomically. Runs on device devCUDA. Every plane of the view is read and measured once:
// planesPerSlab planes at a time are smoothed along z from a window that keeps the z radius of
// the smoothing on either side, and written before their stretch to an unlinked scratch file
// beside weightsFile (as large as the weights); once the range of the whole view is known they
// are read back, stretched and written. File failures throw tarvane::error with the volume file
// statuses.
void writeStreamedWeights(const std::vector<std::string>& viewFiles, const std::string& weightsFile, const std::string& metadata,
                          const weightSettings& settings, int devCUDA, std::int64_t planesPerSlab);
