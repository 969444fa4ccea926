// Arithmetic of cutting an axis into overlapping blocks: the z slabs of the slab driver and the
// blocks along the partition dimension alike.
//
// An axis that one block holds whole is not cut: the block claims every plane and carries neither
// overlap nor guard, so that such runs give the same result as before cutting existed. A cut axis
// gives blocks of a fixed length (FFT extent): `guard` unobserved planes, the block's data, then
// unobserved planes up to the length (at least `guard`). The data of a block reaches `overlap`
// planes beyond the planes it contributes (it "claims") on both sides; only the claimed planes
// reach the result. The first block has no data before plane 0 and claims `overlap` more planes
// instead; the guard stands for the world beyond the ends of the axis, and keeps the circular
// convolutions from carrying one end of a block onto the other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One slab of the output frame, all values in planes along z.
struct zSlab {
    std::int64_t zStart;       // first claimed plane
    std::int64_t zNext;        // one past the last claimed plane
    std::int64_t blockOffset;  // data plane that holds plane zStart (the leading overlap); the block
                               // plane is this plus the guard
    std::int64_t lowerBound;   // first plane the slab spans (zStart - blockOffset)
    std::int64_t upperBound;   // last plane the slab spans, inclusive

    std::int64_t numPlanes() const { return upperBound - lowerBound + 1; }
    std::int64_t numClaimed() const { return zNext - zStart; }
};

// Planes a block claims along an axis of axisLength planes when a block spans at most blockLength
// planes, guard and overlap included: the whole axis when one block holds it, else the block's
// data planes less the overlap on both sides; zero or negative when nothing is left.
std::int64_t chunkSize(std::int64_t axisLength, std::int64_t blockLength, std::int64_t overlap, std::int64_t guard);

// Unobserved planes before the data of every block: guard when the axis is cut, else 0.
std::int64_t guardPlanes(std::int64_t axisLength, std::int64_t blockLength, std::int64_t guard);

// Planes every slab is padded to before deconvolution.
std::int64_t slabDepth(std::int64_t outDimsZ, std::int64_t blockZsize);

// How z is cut into slabs, in planes.
struct slabCut {
    std::int64_t overlap = 0;  // data beyond the claims of a slab on either side
    std::int64_t guard = 0;    // unobserved planes before the data of every slab; 0 for one slab
    std::int64_t chunk = 0;    // planes a slab claims
    std::int64_t depth = 0;    // planes of every slab, guard and padding included
};

// The slab whose first claimed plane is zStart (0 <= zStart < outDimsZ, chunk > 0).
zSlab zSlabAt(std::int64_t zStart, std::int64_t outDimsZ, std::int64_t chunk, std::int64_t overlap);

// All slabs in order; their claims tile [0, outDimsZ) without gap or overlap. Empty when
// outDimsZ <= 0 or chunk <= 0.
std::vector<zSlab> planZSlabs(std::int64_t outDimsZ, std::int64_t chunk, std::int64_t overlap);

// Name of a debug volume of the slab driver: "<paramFile>_debug_<kind>_<view>_iter_<slab>.vxs", the
// slab number with at least two digits. kind is "img" for views and "weigths" for weight arrays.
std::string slabDebugFileName(const std::string& paramFile, const char* kind, int view, int slab);
