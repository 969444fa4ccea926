// How the output frame is cut into blocks: FFT-friendly extents, the partition dimension and the
// block length a device can hold.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>

#include <vector>

#include "engine/deconvolutionUpdate.h"
#include "plan/zSlabPartition.h"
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
    std::int64_t overlap = 0;  // planes of data on either side of a claim when the dimension is cut
    std::int64_t guard = 0;    // unobserved planes before and after a block's data when it is cut

    // Planes a block of at most maxLength planes claims of a result Jlen planes long (chunkSize).
    std::int64_t chunk(std::int64_t Jlen, std::int64_t maxLength) const
    {
        return chunkSize(Jlen, maxLength, overlap, guard);
    }
};

// Overlap and guard, in planes, that keep the seams of blocks cut along an axis where the PSFs
// reach psfExtent planes below 0.1 % of the result's maximum after the default iterations of the
// path (measured on phantoms; see bench/seams/). The sequential update takes a full step per view
// and reaches further per sweep than the standard one; the unmatched back projector reaches
// further than either.
std::int64_t automaticOverlap(std::int64_t psfExtent, deconvolutionUpdate update, backProjectorKind backProjector);
std::int64_t automaticGuard(std::int64_t psfExtent, deconvolutionUpdate update);

// A setting of overlap or guard: the value given, or the automatic one when it is below 0.
std::int64_t seamPlanes(std::int32_t setting, std::int64_t automatic);

// Partition along the dimension where the PSFs are shortest (ties to the lower dimension).
blockPartition findBestBlockPartitionDimension(const std::vector<volumeExtents>& psfs);

// Extents of the fused result: those of view 0 in the output frame; zeros without views.
void resultExtents(const multiviewImage<float>& views, std::uint32_t Jsize[3]);

// What the engine computes on a block, as far as its memory depends on it.
struct blockWorkload {
    int numViews = 0;
    bool useWeights = false;
    bool totalVariation = false;
    deconvolutionUpdate update = deconvolutionUpdate::standard;
    int spectraPerView = 1;  // the PSF's, and an unmatched back projector's (engineVolumesPerView - 3)
};

// Bytes the engine holds on its device for one block of extents blockDims: the block of every
// view and its weights (when they are copies, not the run's own arrays moved in), the PSFs' (and
// back projectors') spectra, the estimate and the work arrays of the update (the larger of the
// block's preparation and its iterations), counted from the engine's allocations.
std::uint64_t deconvolutionBlockBytes(const std::uint32_t blockDims[3], const blockWorkload& work, bool viewsCopied);

// Host memory the deconvolution on the host device takes beside what the run holds when it starts
// to deconvolve: the result and the engine of one block (views copied when the volume is cut into
// blocks or is a slab of the frame).
struct hostBlockNeed {
    std::uint32_t blockDims[3] = {0, 0, 0};
    std::uint64_t engineBytes = 0;  // deconvolutionBlockBytes
    std::uint64_t resultBytes = 0;
    std::uint64_t bytes() const { return engineBytes + resultBytes; }
};
hostBlockNeed hostDeconvolutionNeed(const std::uint32_t Jsize[3], int d, std::uint32_t maxLength,
                                    const blockWorkload& work, bool slab);

// The run's refusal of blocks whose need exceeds the available host memory: "ERROR: not enough
// memory: the deconvolution of blocks of X x Y x Z voxels and its result need N bytes, available M
// bytes (...)", or empty when they fit. The run asks it with what is usable when it deconvolves,
// --check with what will be usable then, so both refuse the same runs with the same line.
std::string hostBlockMemoryRefusal(const hostBlockNeed& need, std::uint64_t available);

// Device memory kept back from a GPU's free memory when its blocks are sized: the convolution
// kernels' local memory (864 bytes a thread, for every thread the device keeps resident), the
// context's growth as kernels load, and other processes' allocations while the run starts.
constexpr std::uint64_t gpuMemoryReserve = std::uint64_t(512) << 20;

// The longest block along dimension d of a result of extents Jsize that a GPU with freeBytes free
// can deconvolve: the whole dimension, or else the largest FFT-friendly length below it, whose
// engine (deconvolutionBlockBytes, views copied), plus the work areas of its two FFT plans
// (fftWorkArea of the block's extents, each), plus gpuMemoryReserve fit freeBytes. 0 when none fits.
std::uint32_t gpuBlockLength(std::uint64_t freeBytes, const std::uint32_t Jsize[3], int d, const blockWorkload& work,
                             const std::function<std::uint64_t(const std::uint32_t[3])>& fftWorkArea);
