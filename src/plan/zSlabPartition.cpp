/*
 * Computes how an axis is cut into blocks, using plane numbers alone. chunkSize settles how many
 * planes a block claims, and planClaims then walks the axis, starting each claim where the last
 * one ended. Two claim rules plug into that walk: zSlabAt clips its halo at the ends, while
 * cutBlockAt lets its overlap run past them, for planeRuns to fold back onto the axis.
 */
#include "plan/zSlabPartition.h"

#include <algorithm>

#include "views/formatText.h"
#include "weights/weigthsBlurryMeasure.h"

std::int64_t chunkSize(std::int64_t axisLength, std::int64_t blockLength, std::int64_t overlap, std::int64_t guard)
{
    if (blockLength >= axisLength)
        return axisLength;
    // With blocks of 100 planes, guard 5 and overlap 10, each block claims 70.
    return blockLength - 2 * guard - 2 * overlap;
}

std::int64_t guardPlanes(std::int64_t axisLength, std::int64_t blockLength, std::int64_t guard)
{
    return blockLength >= axisLength ? 0 : guard;
}

std::int64_t deviceBlockLength(std::int64_t axisLength, std::int64_t deviceLength, bool cut)
{
    return std::min(deviceLength, cut ? axisLength - 1 : axisLength);
}

std::int64_t slabDepth(std::int64_t outDimsZ, std::int64_t blockZsize)
{
    return std::min(outDimsZ, blockZsize);
}

zSlab zSlabAt(std::int64_t zStart, std::int64_t outDimsZ, std::int64_t chunk, std::int64_t halo)
{
    zSlab s;
    s.zStart = zStart;
    s.blockOffset = zStart >= halo ? halo : zStart;
    s.lowerBound = zStart - s.blockOffset;
    // Halo planes missing below are claimed above instead. With 100 planes, chunk 20 and halo 5,
    // the first slab claims 0 to 24 and spans 0 to 29; the next claims 25 to 44 and spans 20 to
    // 49.
    s.zNext = std::min(outDimsZ, zStart + chunk + halo - s.blockOffset);
    s.upperBound = std::min(s.zNext + halo - 1, outDimsZ - 1);
    return s;
}

zSlab cutBlockAt(std::int64_t zStart, std::int64_t axisLength, std::int64_t chunk, std::int64_t overlap)
{
    zSlab s;
    s.zStart = zStart;
    s.zNext = std::min(axisLength, zStart + chunk);
    // An uncut axis has a chunk equal to its length, and so no overlap.
    s.blockOffset = chunk < axisLength ? overlap : 0;
    s.lowerBound = zStart - s.blockOffset;
    s.upperBound = s.zNext - 1 + s.blockOffset;
    return s;
}

std::vector<planeRun> planeRuns(std::int64_t lower, std::int64_t upper, std::int64_t axisLength)
{
    std::vector<planeRun> runs;
    if (axisLength <= 0)
        return runs;
    for (std::int64_t p = lower; p <= upper;) {
        // % keeps the sign of a negative p, so the length is added before the second %. On 100
        // planes, -3 to 4 gives 97 to 99 at data plane 0, then 0 to 4 at data plane 3.
        const std::int64_t first = ((p % axisLength) + axisLength) % axisLength;
        const std::int64_t count = std::min(upper - p + 1, axisLength - first);
        runs.push_back({first, count, p - lower});
        p += count;
    }
    return runs;
}

namespace {

// Every claim of an axis in order, each made by claimAt from the first plane not yet claimed.
std::vector<zSlab> planClaims(std::int64_t axisLength, std::int64_t chunk, std::int64_t reach,
                              zSlab (*claimAt)(std::int64_t, std::int64_t, std::int64_t, std::int64_t))
{
    std::vector<zSlab> claims;
    // chunkSize can return zero or less, with which the loop below might never advance.
    if (chunk <= 0)
        return claims;
    for (std::int64_t z = 0; z < axisLength; z = claims.back().zNext)
        claims.push_back(claimAt(z, axisLength, chunk, reach));
    return claims;
}

}  // namespace

std::vector<zSlab> planZSlabs(std::int64_t outDimsZ, std::int64_t chunk, std::int64_t halo)
{
    return planClaims(outDimsZ, chunk, halo, zSlabAt);
}

std::vector<zSlab> planCutBlocks(std::int64_t axisLength, std::int64_t chunk, std::int64_t overlap)
{
    return planClaims(axisLength, chunk, overlap, cutBlockAt);
}

std::string slabDebugFileName(const std::string& paramFile, const char* kind, int view, int slab)
{
    return formatText("%s_debug_%s_%d_iter_%.2d.vxs", paramFile.c_str(), kind, view, slab);
}

namespace {

std::int64_t smoothingRadiusZ(float anisotropyZ)
{
    float sigma[3];
    int radius[3];
    contrastSmoothingKernel(anisotropyZ, sigma, radius);
    return radius[2];
}

}  // namespace

std::int64_t streamedWeightsSlabPlanes(float anisotropyZ)
{
    // A radius of 3 gives 8 planes, a radius of 6 gives 12.
    return std::max<std::int64_t>(8, 2 * smoothingRadiusZ(anisotropyZ));
}

std::int64_t streamedWeightsPlanesRead(std::int64_t Z, float anisotropyZ, std::int64_t planesPerSlab)
{
    return std::min(Z, planesPerSlab + 2 * smoothingRadiusZ(anisotropyZ));
}
