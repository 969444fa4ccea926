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

const memoryPart programPart{"program", programBytes};

// Deconvolving a volume (the frame, or a slab of it: `of` names it) whose views and weights take
// perView bytes each, with its result (result: what the cut blocks keep beside them). A block that
// is the whole volume takes the run's views and weights (the standard update releases the weights
// once their shares are made), and the result is made once the block's work arrays are gone; cut
// blocks copy them, and the result is there while later blocks run.
memoryNeed deconvolving(const std::string& of, std::uint64_t perView, const memoryPart& result, const runSizes& sizes,
                        std::uint64_t blockBytes, const hostBlockNeed& host, bool hostDevice)
{
    const memoryPart psfs{"PSFs", sizes.psfs};
    if (!hostDevice || host.cut)
        return {{{"views and weights " + of, 2 * perView}, result, psfs,
                 blockPart(blockBytes, host.engineBytes, sizes.numViews, hostDevice), programPart}};
    const memoryPart views{"views " + of, perView}, weights{"weights " + of, perView};
    const blockMemory& engine = host.engine;
    const memoryNeed preparing{{views, weights, psfs, {"deconvolution block, preparing", engine.lasting + engine.preparing}, programPart}};
    memoryNeed iterating{{views, psfs, {"deconvolution block, iterating", engine.lasting + engine.iterating}, programPart}};
    if (!engine.weightsReleased)
        iterating.parts.insert(iterating.parts.begin() + 1, weights);
    return larger(preparing, iterating);
}

}  // namespace

memoryNeed wholeVolumeMemory(const runSizes& sizes, std::uint64_t blockBytes, const hostBlockNeed& host, bool hostDevice)
{
    // The weights of one view take three working volumes of it.
    const memoryNeed weighting{{{"views and weights as read", 2 * sizes.views},
                                {"PSFs", sizes.psfs},
                                {"weights of a view being made", 3 * sizes.largestView},
                                programPart}};
    const std::uint64_t perView = static_cast<std::uint64_t>(sizes.numViews) * sizes.frame;
    return larger(weighting, deconvolving("in the frame", perView, {"result", sizes.frame}, sizes, blockBytes, host,
                                          hostDevice));
}

slabJobsNeed slabJobsMemory(const runSizes& sizes, std::uint64_t blockBytes, const hostBlockNeed& host, bool hostDevice)
{
    slabJobsNeed need;
    need.weights = {{{"planes of a view and of its weights", 6 * sizes.weightPlanes}, programPart}};
    const std::uint64_t perView = static_cast<std::uint64_t>(sizes.numViews) * sizes.slab;
    const memoryNeed preparing{{{"a slab of every view and weight array", 2 * perView},
                                {"boxes of a view and its weights read for the slab", 2 * sizes.viewBoxes},
                                {"PSFs", sizes.psfs},
                                programPart}};
    // Once deconvolved, the slab's result and its part file being written, the rest released.
    const memoryNeed writing{{{"the slab's result and its part file", 2 * sizes.slab}, programPart}};
    need.slab = larger(larger(preparing, writing),
                       deconvolving("of the slab", perView, {"the slab's result and its part file", 2 * sizes.slab},
                                    sizes, blockBytes, host, hostDevice));
    need.assembly = {{{"planes of the result per pass, read and written", 2 * sizes.resultPass}, programPart}};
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
