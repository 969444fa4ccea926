#include "plan/blockPartition.h"

#include <algorithm>
#include <limits>

const std::uint32_t goodFFTsizes[numGoodFFTsizes] = {
    1,   2,   3,   4,   6,   8,    9,    12,   16,   18,   24,   32,   36,   48,   64,   72,   96,   128,
    144, 192, 256, 288, 384, 512, 576, 768, 1024, 1152, 1536, 2048, 2304, 3072, 4096, 4608, 6144, 8192};

std::uint32_t ceilToGoodFFTsize(std::uint32_t n)
{
    // The search starts at 2: an extent of 1 is never wanted for a transform.
    for (int k = 1; k < numGoodFFTsizes; ++k)
        if (goodFFTsizes[k] >= n)
            return goodFFTsizes[k];
    return n;
}

std::uint32_t floorToGoodFFTsize(std::uint32_t n)
{
    for (int k = 1; k < numGoodFFTsizes; ++k)
        if (goodFFTsizes[k] > n)
            return goodFFTsizes[k - 1];
    return n;
}

blockPartition findBestBlockPartitionDimension(const std::vector<volumeExtents>& psfs)
{
    std::uint32_t m[3] = {0, 0, 0};
    for (const volumeExtents& psf : psfs)
        for (int d = 0; d < 3; ++d)
            m[d] = std::max(m[d], static_cast<std::uint32_t>(psf[d]));
    // The shortest PSF extent needs the least overlap between neighbouring blocks.
    blockPartition p;
    p.dimBlockPartition = 0;
    p.psfExtentBlockPartition = m[0];
    for (int d = 1; d < 3; ++d) {
        if (m[d] < p.psfExtentBlockPartition) {
            p.dimBlockPartition = d;
            p.psfExtentBlockPartition = m[d];
        }
    }
    return p;
}

void resultExtents(const multiviewImage<float>& views, std::uint32_t Jsize[3])
{
    for (int d = 0; d < 3; ++d)
        Jsize[d] = views.size() == 0 ? 0 : static_cast<std::uint32_t>(views.dims(0).dims[d]);
}

std::uint32_t maxBlockPartitionLength(std::uint64_t mem, const std::uint32_t Jsize[3], int dimBlockPartition,
                                      int numViews, int volumesPerView)
{
    std::uint64_t sliceBytes = 4;
    for (int d = 0; d < 3; ++d)
        if (d != dimBlockPartition)
            sliceBytes *= Jsize[d];
    const std::uint64_t planeCost = sliceBytes * static_cast<std::uint64_t>(volumesPerView * std::max(numViews, 0) + 9);
    if (planeCost == 0)
        return 1;  // empty planes: any length fits, and nothing is computed
    // Tiny planes on a large device would overflow 32 bits; such blocks are used unrounded anyway.
    const std::uint64_t len =
        std::min<std::uint64_t>(mem / planeCost, static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()));
    return floorToGoodFFTsize(static_cast<std::uint32_t>(len));
}

std::uint64_t hostBlockMemory(std::uint64_t deviceMemory, std::uint64_t availableNow, std::uint64_t resultBytes)
{
    std::uint64_t available = std::min(deviceMemory, availableNow);
    available = available > resultBytes ? available - resultBytes : 0;
    return available - available / 10;
}
