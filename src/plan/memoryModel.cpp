#include "plan/memoryModel.h"

namespace {

memoryPart blockPart(std::uint64_t blockBytes, std::uint64_t engineBytes, int numViews, bool hostDevice)
{
    if (hostDevice)
        return {"deconvolution blocks", engineBytes};
    return {"host copies of a block", 2ull * numViews * blockBytes};
}

}  // namespace

std::uint64_t wholeVolumeHeldBytes(const runSizes& sizes)
{
    return 2ull * sizes.numViews * sizes.frame + sizes.psfs;
}

std::uint64_t slabHeldBytes(const runSizes& sizes)
{
    return 2ull * sizes.numViews * sizes.slab + sizes.slab + sizes.psfs;
}

namespace {

const memoryNeed& larger(const memoryNeed& a, const memoryNeed& b)
{
    return b.total() > a.total() ? b : a;
}

}  // namespace

memoryNeed wholeVolumeMemory(const runSizes& sizes, std::uint64_t blockBytes, const hostBlockNeed& host, bool hostDevice)
{
    const std::uint64_t perView = static_cast<std::uint64_t>(sizes.numViews) * sizes.frame;
    const memoryPart views{"views in the frame", perView}, weights{"weights in the frame", perView};
    const memoryPart psfs{"PSFs", sizes.psfs}, program{"program", programBytes};
    // The weights of one view take three working volumes of it.
    const memoryNeed weighting{{{"views and weights as read", 2 * sizes.views},
                                psfs,
                                {"weights of a view being made", 3 * sizes.largestView},
                                program}};
    if (!hostDevice || host.cut) {
        const memoryNeed deconvolving{{{"views and weights in the frame", 2 * perView},
                                       {"result", sizes.frame},
                                       psfs,
                                       blockPart(blockBytes, host.engineBytes, sizes.numViews, hostDevice),
                                       program}};
        return larger(weighting, deconvolving);
    }
    const blockMemory& engine = host.engine;
    const memoryNeed preparing{{views, weights, psfs, {"deconvolution block, preparing", engine.lasting + engine.preparing}, program}};
    memoryNeed iterating{{views, psfs, {"deconvolution block, iterating", engine.lasting + engine.iterating}, program}};
    if (!engine.weightsReleased)
        iterating.parts.insert(iterating.parts.begin() + 1, weights);
    return larger(weighting, larger(preparing, iterating));
}

slabJobsNeed slabJobsMemory(const runSizes& sizes, std::uint64_t blockBytes, std::uint64_t engineBytes, bool hostDevice)
{
    slabJobsNeed need;
    need.weights = {{{"planes of a view and of its weights", 6 * sizes.weightPlanes}, {"program", programBytes}}};
    const memoryPart slabs{"a slab of every view and weight array", 2ull * sizes.numViews * sizes.slab};
    const memoryNeed preparing{{slabs,
                                {"boxes of a view and its weights read for the slab", 2 * sizes.viewBoxes},
                                {"PSFs", sizes.psfs},
                                {"program", programBytes}}};
    const memoryNeed deconvolving{{slabs,
                                   {"the slab's result and its part file", 2 * sizes.slab},
                                   {"PSFs", sizes.psfs},
                                   blockPart(blockBytes, engineBytes, sizes.numViews, hostDevice),
                                   {"program", programBytes}}};
    need.slab = preparing.total() > deconvolving.total() ? preparing : deconvolving;
    need.assembly = {{{"planes of the result per pass, read and written", 2 * sizes.resultPass},
                      {"program", programBytes}}};
    return need;
}

const memoryNeed& slabJobsNeed::peak() const
{
    const memoryNeed* largest = &weights;
    for (const memoryNeed* job : {&slab, &assembly})
        if (job->total() > largest->total())
            largest = job;
    return *largest;
}

std::uint64_t memoryNeed::total() const
{
    std::uint64_t sum = 0;
    for (const memoryPart& part : parts)
        sum += part.bytes;
    return sum;
}
