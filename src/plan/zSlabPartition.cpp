#include "plan/zSlabPartition.h"

#include <algorithm>

#include "views/formatText.h"
#include "weights/weigthsBlurryMeasure.h"

std::int64_t slabHalfPadding(std::int64_t maxPSFz)
{
    return maxPSFz / 2 + 1;
}

std::int64_t slabChunkSize(std::int64_t outDimsZ, std::int64_t blockZsize, std::int64_t halfPadding)
{
    return std::min(outDimsZ, blockZsize - 2 * halfPadding);
}

std::int64_t slabDepth(std::int64_t outDimsZ, std::int64_t blockZsize)
{
    return std::min(outDimsZ, blockZsize);
}

zSlab zSlabAt(std::int64_t zStart, std::int64_t outDimsZ, std::int64_t chunk, std::int64_t halfPadding)
{
    zSlab s;
    s.zStart = zStart;
    s.blockOffset = zStart >= halfPadding ? halfPadding : zStart;
    s.lowerBound = zStart - s.blockOffset;
    s.zNext = std::min(outDimsZ, zStart + chunk + halfPadding - s.blockOffset);
    s.upperBound = std::min(s.zNext + halfPadding - 1, outDimsZ - 1);
    return s;
}

std::vector<zSlab> planZSlabs(std::int64_t outDimsZ, std::int64_t chunk, std::int64_t halfPadding)
{
    std::vector<zSlab> slabs;
    if (chunk <= 0)
        return slabs;
    for (std::int64_t z = 0; z < outDimsZ; z = slabs.back().zNext)
        slabs.push_back(zSlabAt(z, outDimsZ, chunk, halfPadding));
    return slabs;
}

std::string slabDebugFileName(const std::string& paramFile, const char* kind, int view, int slab)
{
    return formatText("%s_debug_%s_%d_iter_%.2d.vxs", paramFile.c_str(), kind, view, slab);
}

std::int64_t streamedWeightsSlabPlanes(float anisotropyZ)
{
    float sigma[3];
    int radius[3];
    contrastSmoothingKernel(anisotropyZ, sigma, radius);
    return std::max<std::int64_t>(8, 2 * std::int64_t(radius[2]));
}

std::vector<zSlab> weightsSlabs(std::int64_t Z, float anisotropyZ, std::int64_t planesPerSlab)
{
    float sigma[3];
    int radius[3];
    contrastSmoothingKernel(anisotropyZ, sigma, radius);
    return planZSlabs(Z, planesPerSlab, radius[2]);
}

namespace {

std::int64_t largestPlanesRead(const std::vector<zSlab>& slabs)
{
    std::int64_t largest = 0;
    for (const zSlab& s : slabs)
        largest = std::max(largest, s.numPlanes());
    return largest;
}

}  // namespace

std::int64_t streamedWeightsPlanesRead(std::int64_t Z, float anisotropyZ, std::int64_t planesPerSlab)
{
    return largestPlanesRead(weightsSlabs(Z, anisotropyZ, planesPerSlab));
}
