// How the output frame is cut into blocks: FFT-friendly extents, the partition dimension and the
// block length a device can hold.
#pragma once

#include <algorithm>
#include <cstdint>

#include <vector>

#include "views/multiviewImage.h"
#include "warp/worldFrame.h"

// Sizes 2^a, 3 * 2^a and 9 * 2^a up to 8192, increasing: extents the FFTs handle fast.
constexpr int numGoodFFTsizes = 36;
extern const std::uint32_t goodFFTsizes[numGoodFFTsizes];

// Smallest table size >= n, at least 2; n itself above 8192.
std::uint32_t ceilToGoodFFTsize(std::uint32_t n);
// Largest table size <= n, at least 1; n itself from 8192 on.
std::uint32_t floorToGoodFFTsize(std::uint32_t n);

struct blockPartition {
    std::int32_t dimBlockPartition = -1;        // 0 x, 1 y, 2 z; -1 until chosen
    std::uint32_t psfExtentBlockPartition = 0;  // largest PSF extent along it

    // Planes of overlap on either side of a block along dimBlockPartition.
    std::int64_t halfPadding() const { return psfExtentBlockPartition / 2 + 1; }
    // Planes a block of at most maxLength planes claims of a result Jlen planes long: its length
    // less the overlap on both sides, at most Jlen; 0 or less when the overlap leaves none.
    std::int64_t chunk(std::int64_t Jlen, std::int64_t maxLength) const
    {
        return std::min(Jlen, maxLength - 2 * halfPadding());
    }
};

// Partition along the dimension where the PSFs are shortest (ties to the lower dimension).
blockPartition findBestBlockPartitionDimension(const std::vector<volumeExtents>& psfs);

// Extents of the fused result: those of view 0 in the output frame; zeros without views.
void resultExtents(const multiviewImage<float>& views, std::uint32_t Jsize[3]);

// Memory the blocks of the host device may take: what is available now (at most the device's
// memory), less the result still to be allocated, less a tenth kept back for FFT scratch and
// allocator slack.
std::uint64_t hostBlockMemory(std::uint64_t deviceMemory, std::uint64_t availableNow, std::uint64_t resultBytes);

// Block length along the partition dimension that fits mem bytes: every plane across it costs
// volumesPerView * numViews + 9 float planes of workspace (volumesPerView: what the engine holds per
// view, engineVolumesPerView). Rounded down to an FFT-friendly size, at least 1.
std::uint32_t maxBlockPartitionLength(std::uint64_t mem, const std::uint32_t Jsize[3], int dimBlockPartition,
                                      int numViews, int volumesPerView);
