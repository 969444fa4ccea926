#include "plan/zSlabPartition.h"

#include <algorithm>

#include "views/formatText.h"

std::int64_t chunkSize(std::int64_t axisLength, std::int64_t blockLength, std::int64_t overlap, std::int64_t guard)
{
    if (blockLength >= axisLength)
        return axisLength;
    return blockLength - 2 * guard - 2 * overlap;
}

std::int64_t guardPlanes(std::int64_t axisLength, std::int64_t blockLength, std::int64_t guard)
{
    return blockLength >= axisLength ? 0 : guard;
}

std::int64_t slabDepth(std::int64_t outDimsZ, std::int64_t blockZsize)
{
    return std::min(outDimsZ, blockZsize);
}

zSlab zSlabAt(std::int64_t zStart, std::int64_t outDimsZ, std::int64_t chunk, std::int64_t overlap)
{
    zSlab s;
    s.zStart = zStart;
    s.blockOffset = zStart >= overlap ? overlap : zStart;
    s.lowerBound = zStart - s.blockOffset;
    s.zNext = std::min(outDimsZ, zStart + chunk + overlap - s.blockOffset);
    s.upperBound = std::min(s.zNext + overlap - 1, outDimsZ - 1);
    return s;
}

std::vector<zSlab> planZSlabs(std::int64_t outDimsZ, std::int64_t chunk, std::int64_t overlap)
{
    std::vector<zSlab> slabs;
    if (chunk <= 0)
        return slabs;
    for (std::int64_t z = 0; z < outDimsZ; z = slabs.back().zNext)
        slabs.push_back(zSlabAt(z, outDimsZ, chunk, overlap));
    return slabs;
}

std::string slabDebugFileName(const std::string& paramFile, const char* kind, int view, int slab)
{
    return formatText("%s_debug_%s_%d_iter_%.2d.vxs", paramFile.c_str(), kind, view, slab);
}
