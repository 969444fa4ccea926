// Arithmetic of the z-slab driver: how the output volume is cut into overlapping slabs along z.
//
// Every slab is deconvolved on its own, so each needs `halfPadding` planes of real data on both
// sides of the planes it contributes (it "claims"); only the claimed planes reach the result. The
// first slab has no data before plane 0 and therefore claims `halfPadding` more planes instead.
// Slabs shorter than `blockZsize` planes (at the end of the volume) are zero-padded to it, so the
// block scheduler always sees the same extents.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One slab of the output frame, all values in planes along z.
struct zSlab {
    std::int64_t zStart;       // first claimed plane
    std::int64_t zNext;        // one past the last claimed plane
    std::int64_t blockOffset;  // slab plane that holds plane zStart (the leading overlap)
    std::int64_t lowerBound;   // first plane the slab spans (zStart - blockOffset)
    std::int64_t upperBound;   // last plane the slab spans, inclusive

    std::int64_t numPlanes() const { return upperBound - lowerBound + 1; }
    std::int64_t numClaimed() const { return zNext - zStart; }
};

// Overlap on each side of a slab from the largest PSF extent along z.
std::int64_t slabHalfPadding(std::int64_t maxPSFz);

// Planes a slab normally claims; zero or negative when the slab is too short for its overlap.
std::int64_t slabChunkSize(std::int64_t outDimsZ, std::int64_t blockZsize, std::int64_t halfPadding);

// Planes every slab is padded to before deconvolution.
std::int64_t slabDepth(std::int64_t outDimsZ, std::int64_t blockZsize);

// The slab whose first claimed plane is zStart (0 <= zStart < outDimsZ, chunk > 0).
zSlab zSlabAt(std::int64_t zStart, std::int64_t outDimsZ, std::int64_t chunk, std::int64_t halfPadding);

// All slabs in order; their claims tile [0, outDimsZ) without gap or overlap. Empty when
// outDimsZ <= 0 or chunk <= 0.
std::vector<zSlab> planZSlabs(std::int64_t outDimsZ, std::int64_t chunk, std::int64_t halfPadding);

// Planes stored per slab of writeStreamedWeights: twice the z radius of the smoothing (at least 8),
// so that a slab computes at most twice the planes it stores, and host and device hold a number
// of planes that does not grow with the view.
std::int64_t streamedWeightsSlabPlanes(float anisotropyZ);

// The slabs of writeStreamedWeights over a view of Z planes: planesPerSlab stored planes each, read
// with the z radius of the smoothing on either side, so a stored plane sees exactly the planes it
// sees in the whole view.
std::vector<zSlab> weightsSlabs(std::int64_t Z, float anisotropyZ, std::int64_t planesPerSlab);

// The most planes one slab of writeStreamedWeights reads of a view of Z planes: what it holds at once.
std::int64_t streamedWeightsPlanesRead(std::int64_t Z, float anisotropyZ, std::int64_t planesPerSlab);

// Name of a debug volume of the slab driver: "<paramFile>_debug_<kind>_<view>_iter_<slab>.vxs", the
// slab number with at least two digits. kind is "img" for views and "weigths" for weight arrays.
std::string slabDebugFileName(const std::string& paramFile, const char* kind, int view, int slab);
