// Arithmetic of cutting an axis into overlapping blocks: the z slabs of the slab driver and the
// blocks along the partition dimension alike.
//
// An axis that one block holds whole is not cut: the block claims every plane and carries neither
// overlap nor guard, so that such runs give the same result as before cutting existed. Its FFTs
// are circular: plane 0 sees the last planes of the axis as its neighbours. A cut axis gives
// blocks of a fixed length (FFT extent): `guard` unobserved planes, the block's data, then
// unobserved planes up to the length (at least `guard`). The data of a block reaches `overlap`
// planes beyond the planes it contributes (it "claims") on both sides; only the claimed planes
// reach the result. The overlap of the first and of the last block wraps around the axis, as the
// one-block FFTs do, so that the planes at the ends see what they see in one block. The guard
// keeps a block's circular FFTs from carrying the data at one end of the block onto the other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One slab of the output frame, all values in planes along z.
struct zSlab {
    std::int64_t zStart;       // first claimed plane
    std::int64_t zNext;        // one past the last claimed plane
    std::int64_t blockOffset;  // data plane that holds plane zStart (the leading overlap or halo);
                               // the block plane is this plus the guard
    std::int64_t lowerBound;   // first plane the slab spans (zStart - blockOffset), below 0 when
                               // its overlap wraps around the axis (cutBlockAt, planeRuns)
    std::int64_t upperBound;   // last plane the slab spans, inclusive; past the axis when it wraps

    std::int64_t numPlanes() const { return upperBound - lowerBound + 1; }
    std::int64_t numClaimed() const { return zNext - zStart; }
};

// Planes a block claims along an axis of axisLength planes when a block spans at most blockLength
// planes, guard and overlap included: the whole axis when one block holds it, else the block's
// data planes less the overlap on both sides; zero or negative when nothing is left.
std::int64_t chunkSize(std::int64_t axisLength, std::int64_t blockLength, std::int64_t overlap, std::int64_t guard);

// Unobserved planes before the data of every block: guard when the axis is cut, else 0.
std::int64_t guardPlanes(std::int64_t axisLength, std::int64_t blockLength, std::int64_t guard);

// The block length along an axis of axisLength planes of a device that can take deviceLength planes:
// its own, at most the axis; when another device cuts the axis (cut), less than the axis, so that
// every block of the run has its overlap and guard.
std::int64_t deviceBlockLength(std::int64_t axisLength, std::int64_t deviceLength, bool cut);

// Planes every slab is padded to before deconvolution.
std::int64_t slabDepth(std::int64_t outDimsZ, std::int64_t blockZsize);

// How z is cut into slabs, in planes.
struct slabCut {
    std::int64_t overlap = 0;  // data beyond the claims of a slab on either side
    std::int64_t guard = 0;    // unobserved planes before the data of every slab; 0 for one slab
    std::int64_t chunk = 0;    // planes a slab claims
    std::int64_t depth = 0;    // planes of every slab, guard and padding included
};

// A run of planes of the axis that a block's data holds: planes first ... first + count - 1 of the
// axis at data planes dataOffset ... of the block.
struct planeRun {
    std::int64_t first;
    std::int64_t count;
    std::int64_t dataOffset;
};

// The planes lower ... upper (inclusive, possibly beyond either end of an axis of axisLength
// planes, which they then wrap around) as runs of consecutive planes of the axis, in order.
std::vector<planeRun> planeRuns(std::int64_t lower, std::int64_t upper, std::int64_t axisLength);

// Slabs whose halo stops at the ends of the axis (the weights' slabs of planes): the slab whose
// first claimed plane is zStart (0 <= zStart < outDimsZ, chunk > 0), its data reaching halo planes
// beyond its claim where the axis goes on; the first slab claims halo more planes instead.
zSlab zSlabAt(std::int64_t zStart, std::int64_t outDimsZ, std::int64_t chunk, std::int64_t halo);
// All of them in order; their claims tile [0, outDimsZ) without gap or overlap. Empty when
// outDimsZ <= 0 or chunk <= 0.
std::vector<zSlab> planZSlabs(std::int64_t outDimsZ, std::int64_t chunk, std::int64_t halo);

// The deconvolution's blocks along a cut axis (chunkSize planes each; the whole axis when not cut):
// the block whose first claimed plane is zStart, its data reaching overlap planes beyond its claim
// on both sides, around the ends of the axis (lowerBound below 0 or upperBound past the axis).
zSlab cutBlockAt(std::int64_t zStart, std::int64_t axisLength, std::int64_t chunk, std::int64_t overlap);
// All of them in order, as planZSlabs.
std::vector<zSlab> planCutBlocks(std::int64_t axisLength, std::int64_t chunk, std::int64_t overlap);

// Planes stored per step of writeStreamedWeights: twice the z radius of the smoothing (at least 8),
// so that host and device hold a number of planes that does not grow with the view.
std::int64_t streamedWeightsSlabPlanes(float anisotropyZ);

// The planes of a view of Z planes that the z smoothing of planesPerSlab consecutive planes reads:
// theirs and the z radius of the smoothing on either side, within the view. writeStreamedWeights
// holds no more of them at once, but for the rest of a row of the view file's blocks.
std::int64_t streamedWeightsPlanesRead(std::int64_t Z, float anisotropyZ, std::int64_t planesPerSlab);

// Name of a debug volume of the slab driver: "<paramFile>_debug_<kind>_<view>_iter_<slab>.vxs", the
// slab number with at least two digits. kind is "img" for views and "weigths" for weight arrays.
std::string slabDebugFileName(const std::string& paramFile, const char* kind, int view, int slab);
