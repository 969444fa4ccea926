#include "plan/blockPartition.h"

#include <algorithm>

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

std::int64_t automaticOverlap(std::int64_t psfExtent, deconvolutionUpdate update, backProjectorKind backProjector)
{
    // The unmatched back projector is a near-inverse filter: its kernel rings far beyond the PSF,
    // and the seams fall slowly with the overlap. Measured at the default counts (20 standard
    // iterations, 10 sweeps): PSFs 19 long, 30 planes left 0.71 %, 40 0.28 %; PSFs 15 long and
    // tilted, 32 planes 0.68 %, 40 0.33 %; 9 long, 16 planes 0.59 %, 24 0.057 %. 4 extents and 1.
    if (backProjector == backProjectorKind::wienerButterworth)
        return std::max<std::int64_t>(16, 4 * psfExtent + 1);
    // Measured with 40 iterations: the standard update needs 1.5 extents and 1 (PSFs 15 long and
    // tilted: 16 planes left 0.16 %, 24 0.005 %; PSFs 19 long: 20 planes 0.055 %), at least 16
    // (PSFs 7 long: 8 planes left 0.13 %); the sequential update 2.25 extents and 2 (PSFs 19 long:
    // 38 planes left 0.31 %, 44 0.03 %), at least 16 (PSFs 7 long: 12 planes left 0.13 %).
    if (update == deconvolutionUpdate::sequential)
        return std::max<std::int64_t>(16, (9 * psfExtent + 3) / 4 + 2);
    return std::max<std::int64_t>(16, (3 * psfExtent + 1) / 2 + 1);
}

std::int64_t automaticGuard(std::int64_t, deconvolutionUpdate)
{
    // With the overlap wrapping around the ends of a cut axis, unobserved planes between a block's
    // two ends measured no smaller seams than none (PSFs 19 long, 20 planes of overlap: 0.058 % with
    // 10 planes of guard, 0.055 % without), and they cost FFT planes: none unless asked for.
    return 0;
}

std::int64_t seamPlanes(std::int32_t setting, std::int64_t automatic)
{
    return setting < 0 ? automatic : setting;
}

void resultExtents(const multiviewImage<float>& views, std::uint32_t Jsize[3])
{
    for (int d = 0; d < 3; ++d)
        Jsize[d] = views.size() == 0 ? 0 : static_cast<std::uint32_t>(views.dims(0).dims[d]);
}

std::uint64_t deconvolutionBlockBytes(const std::uint32_t blockDims[3], const blockWorkload& work, bool viewsCopied)
{
    const std::uint64_t nVox = std::uint64_t(blockDims[0]) * blockDims[1] * blockDims[2];
    // A spectrum buffer holds the block or its half spectrum (multiviewDeconvolution.h).
    const std::uint64_t Nr = nVox + 2ull * blockDims[1] * blockDims[2];
    const std::uint64_t views = static_cast<std::uint64_t>(std::max(work.numViews, 0));
    const std::uint64_t weighted = work.useWeights ? 1 : 0, tv = work.totalVariation ? 1 : 0;
    std::uint64_t floats = views * std::uint64_t(std::max(work.spectraPerView, 1)) * Nr + nVox;  // spectra, estimate
    if (viewsCopied)
        floats += views * (1 + weighted) * nVox;
    const std::uint64_t preparation = weighted * nVox;  // the sum of the weights
    const std::uint64_t iterations = work.update == deconvolutionUpdate::sequential
                                         ? Nr + (tv + weighted > 0 ? nVox : 0) + tv * 2 * nVox
                                         : 2 * Nr + nVox + tv * nVox;
    return 4 * (floats + std::max(preparation, iterations));
}

hostBlockNeed hostDeconvolutionNeed(const std::uint32_t Jsize[3], int d, std::uint32_t maxLength,
                                    const blockWorkload& work, bool slab)
{
    hostBlockNeed need;
    std::copy(Jsize, Jsize + 3, need.blockDims);
    need.blockDims[d] = std::min(Jsize[d], maxLength);
    // The views and weights move into a block that is the whole frame; cut blocks copy them.
    const bool cut = need.blockDims[d] < Jsize[d] || slab;
    need.engineBytes = deconvolutionBlockBytes(need.blockDims, work, cut);
    need.resultBytes = 4ull * Jsize[0] * Jsize[1] * Jsize[2];
    return need;
}

std::string hostBlockMemoryRefusal(const hostBlockNeed& need, std::uint64_t available)
{
    if (need.bytes() <= available)
        return "";
    return "ERROR: not enough memory: the deconvolution of blocks of " + std::to_string(need.blockDims[0]) + " x " +
           std::to_string(need.blockDims[1]) + " x " + std::to_string(need.blockDims[2]) +
           " voxels and its result need " + std::to_string(need.bytes()) + " bytes, available " +
           std::to_string(available) + " bytes (blockPlanes or tarvane_slabs cut smaller blocks)";
}

std::uint32_t gpuBlockLength(std::uint64_t freeBytes, const std::uint32_t Jsize[3], int d, const blockWorkload& work,
                             const std::function<std::uint64_t(const std::uint32_t[3])>& fftWorkArea)
{
    if (d < 0 || d > 2 || freeBytes <= gpuMemoryReserve)
        return 0;
    const auto fits = [&](std::uint32_t length) {
        std::uint32_t dims[3] = {Jsize[0], Jsize[1], Jsize[2]};
        dims[d] = length;
        const std::uint64_t engine = deconvolutionBlockBytes(dims, work, true);
        return engine + 2 * fftWorkArea(dims) <= freeBytes - gpuMemoryReserve;
    };
    if (fits(Jsize[d]))
        return Jsize[d];
    for (int k = numGoodFFTsizes - 1; k >= 0; --k)
        if (goodFFTsizes[k] < Jsize[d] && fits(goodFFTsizes[k]))
            return goodFFTsizes[k];
    return 0;
}
