// Contrast weights of a view too large to hold: computed range of planes by range of planes from
// its file and written to a float volume file, never more than a few planes at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/weightsScheduler.h"

// The planes of one slab of a weights computation in slabs along z: the planes stored, with the
// planes read around them so that the z smoothing of every stored plane sees all the planes it
// would see in the whole volume.
struct weightsSlab {
    std::int64_t lower;  // first plane read
    std::int64_t first;  // first plane stored
    std::int64_t end;    // one past the last plane stored
    std::int64_t upper;  // one past the last plane read

    std::int64_t planesRead() const { return upper - lower; }
    std::int64_t planesStored() const { return end - first; }
};

// Slabs of planesPerSlab stored planes (the first up to halo more, as it needs none before it)
// whose stored planes tile [0, Z) in order.
std::vector<weightsSlab> planWeightsSlabs(std::int64_t Z, std::int64_t planesPerSlab, std::int64_t halo);

// Planes stored per slab of writeStreamedWeights: twice the z radius of the smoothing (at least 8),
// so that a slab computes at most twice the planes it stores, and host and device hold a number
// of planes that does not grow with the view.
std::int64_t streamedWeightsSlabPlanes(float anisotropyZ);

// The most planes one slab of writeStreamedWeights reads of a view of Z planes: what it holds at once.
std::int64_t streamedWeightsPlanesRead(std::int64_t Z, float anisotropyZ, std::int64_t planesPerSlab);

// The weights of the view in viewFile, equal bit for bit to the whole-view weights of
// weightsScheduler, written to weightsFile as float32 vxs (raw blocks) with the metadata text
// given, atomically. Runs on device devCUDA in two passes over the view: the first finds the range
// of the unstretched weights that the stretch needs, the second computes them again, stretches
// and writes them. planesPerSlab planes are stored per slab, with the z radius of the smoothing
// read on either side. File failures throw tarvane::error with the volume file statuses.
void writeStreamedWeights(const std::string& viewFile, const std::string& weightsFile, const std::string& metadata,
                          const weightSettings& settings, int devCUDA, std::int64_t planesPerSlab);
