/*
 * Splits the output volume into blocks along one dimension, deconvolves them on several devices at
 * once and stitches them into a single result. A run resets the shared counters, starts one worker
 * per device and checks at the end that the finished planes add up to the full length. Each worker
 * sets up an engine, takes claims under partitionMutex, fills the block from the views, iterates
 * and copies back only the planes it claimed. When the iteration count is found automatically and
 * the frame is cut, a measuring pass comes first and its summed changes fix the count for the real
 * pass.
 */
#include "pipeline/blockScheduler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <iostream>
#include <utility>

#include "backend/error.h"
#include "backend/gpuRuntime.h"
#include "backend/workerThreads.h"
#include "engine/multiviewDeconvolution.h"
#include "pipeline/blockClaims.h"
#include "plan/zSlabPartition.h"

namespace {

const char* const moduleSource = "src/pipeline/blockScheduler";

}  // namespace

// With d = 0, offset 30, blockOffset 5 and numPlanes 20, x planes 5 to 24 of the block land on x
// planes 30 to 49 of J. Nothing is range-checked here, so the caller must keep both ranges inside
// their extents.
int copyBlockPlanes(float* J, const std::uint32_t Jsize[3], int d, const float* Jblock,
                    const std::uint32_t blockDims[3], std::int64_t offset, std::int64_t blockOffset,
                    std::int64_t numPlanes)
{
    const std::int64_t bx = blockDims[0], by = blockDims[1], bz = blockDims[2];
    const std::int64_t Jx = Jsize[0], Jy = Jsize[1];
    if (d == 0) {
        // Planes across x are not contiguous in memory, so each row gives its own short strip.
        // Source and destination strides differ because only the block's x extent was cut.
        for (std::int64_t z = 0; z < bz; ++z)
            for (std::int64_t y = 0; y < by; ++y)
                std::memcpy(J + (z * Jy + y) * Jx + offset, Jblock + (z * by + y) * bx + blockOffset,
                            static_cast<std::size_t>(numPlanes) * sizeof(float));
        return 0;
    }
    if (d == 1) {
        // Planes across y are whole rows lying next to each other, so one copy per z is enough. It
        // relies on bx being equal to Jx.
        for (std::int64_t z = 0; z < bz; ++z)
            std::memcpy(J + (z * Jy + offset) * Jx, Jblock + (z * by + blockOffset) * bx,
                        static_cast<std::size_t>(numPlanes * bx) * sizeof(float));
        return 0;
    }
    // The code for an unsupported dimension; copyBlockResultToJ turns it into an exception.
    return 3;
}

// The inverse direction of copyBlockPlanes, and the one that also handles z. With guard 4,
// lowerBound -3, 20 planes and a volume of 100, planes 97 to 99 go to block planes 4 to 6 and
// planes 0 to 16 to block planes 7 to 23.
void copyPlanesIntoBlock(float* block, const std::uint32_t blockDims[3], int d, const float* volume,
                         const std::uint32_t Jsize[3], std::int64_t lowerBound, std::int64_t numPlanes,
                         std::int64_t guard)
{
    const std::int64_t bx = blockDims[0], by = blockDims[1], bz = blockDims[2];
    const std::int64_t Jx = Jsize[0], Jy = Jsize[1];
    // Planes that no run covers, the guard and the tail of a block longer than its claim, must
    // read as zero, and the host array may hold anything before this.
    std::memset(block, 0, sizeof(float) * static_cast<std::size_t>(bx * by * bz));
    // The upper bound passed to planeRuns is inclusive, hence the - 1.
    for (const planeRun& run : planeRuns(lowerBound, lowerBound + numPlanes - 1, Jsize[d])) {
        const std::int64_t to0 = guard + run.dataOffset;  // block plane of the run's first plane
        if (d == 0) {
            for (std::int64_t row = 0; row < by * bz; ++row)
                std::memcpy(block + row * bx + to0, volume + row * Jx + run.first,
                            sizeof(float) * static_cast<std::size_t>(run.count));
        } else if (d == 1) {
            for (std::int64_t z = 0; z < bz; ++z)
                std::memcpy(block + (z * by + to0) * bx, volume + (z * Jy + run.first) * Jx,
                            sizeof(float) * static_cast<std::size_t>(run.count * bx));
        } else {
            // Whole xy planes are contiguous, so a run along z is a single copy.
            std::memcpy(block + to0 * bx * by, volume + run.first * Jx * Jy,
                        sizeof(float) * static_cast<std::size_t>(run.count * bx * by));
        }
    }
}

blockScheduler::blockScheduler(multiviewImage<float>& img, multiviewImage<float>& weights,
                               const multiviewImage<float>& psf, int numViews, blockPartition partition,
                               deconvolutionSettings settings, progressListener listener, observedPlanes zData)
    : img(img),
      weights(weights),
      psf(psf),
      numViews(numViews),
      partition(partition),
      settings(settings),
      listener(std::move(listener)),
      zData(zData)
{
}

// Called by several workers at once. The lock covers only the test and the allocation, so that
// exactly one of them makes J.
void blockScheduler::copyBlockResultToJ(fusedVolume& result, const float* Jblock, const std::uint32_t blockDims[3],
                                        std::int64_t offset, std::int64_t blockOffset, std::int64_t numPlanes)
{
    {
        // Made when the first block is done, not before: a block that is the whole frame has
        // released its iterations' work arrays by then, so the result does not add to the peak.
        std::lock_guard<std::mutex> lock(partitionMutex);
        if (!result.J)
            result.J = tarvane::allocateHostArray<float>(std::uint64_t(result.Jsize[0]) * result.Jsize[1] * result.Jsize[2],
                                                         "fused result");
    }
    // Done outside the lock so that devices can stitch in parallel; this depends on the claims
    // never giving the same plane to two workers in one pass.
    if (copyBlockPlanes(result.J.get(), result.Jsize, partition.dimBlockPartition, Jblock, blockDims, offset,
                        blockOffset, numPlanes) != 0)
        throw tarvane::error(tarvane::status::refusedData, "ERROR: copyBlockResultToJ: function hardcoded to stitch in x or y-direction");
}

void blockScheduler::runMultiviewDeconvolution(const std::vector<GPUrecord>& devices, fusedVolume& result)
{
    // The previous result goes first, so that two full-size results never coexist.
    result.J.reset();
    resultExtents(img, result.Jsize);
    const std::uint32_t* Jsize = result.Jsize;
    const int d = partition.dimBlockPartition;
    // An invalid partition dimension is not rejected here: it gives length 0, the workers return
    // at once, and the Jlen == 0 tests below end the run as incomplete.
    const std::int64_t Jlen = d >= 0 && d < 3 ? Jsize[d] : 0;
    // One device too small for the whole axis is enough to have it cut for all, since the devices
    // draw from the same claims and need the same kind of block.
    axisCut = std::any_of(devices.begin(), devices.end(),
                          [&](const GPUrecord& g) { return std::int64_t(g.maxSizeDimBlockPartition) < Jlen; });
    // The number of blocks can be foreseen only with a single device. With several, chunk lengths
    // may differ and the split depends on who claims first.
    const std::int64_t soleChunk =
        devices.size() == 1 ? partition.chunk(Jlen, std::int64_t(devices[0].maxSizeDimBlockPartition)) : 0;
    blocksExpected =
        soleChunk > 0 ? static_cast<std::int64_t>(planCutBlocks(Jlen, soleChunk, partition.overlap).size()) : 0;
    // Whichever device claims first takes the whole frame when every one can.
    const bool oneBlock = !devices.empty() && !axisCut;
    iterations = settings.numIter;
    measuredBlocks.clear();
    // With one block the changes it measures are already those of the whole frame, so it can stop
    // by itself and no measuring pass is needed.
    blockStopsItself = settings.numIterAuto && oneBlock;
    if (settings.numIterAuto && !oneBlock) {
        measuringPass = true;
        runWorkers(devices, result, double(Jlen) * std::max(settings.numIter, 1));
        measuringPass = false;
        // Sums over part of the frame would give a count that does not hold for the rest, so an
        // incomplete measurement ends the run before the second pass.
        if (Jlen == 0 || planesDeconvolved < Jlen) {
            tarvane::fail(tarvane::status::incomplete, "ERROR: runMultiviewDeconvolution: ", planesDeconvolved, " of ",
                          Jlen, " planes were measured; no usable device could process the remaining blocks");
        }
        // Blocks are recorded in the order the threads finish. Floating-point sums depend on their
        // order, so sorting by first plane keeps the chosen count from varying with thread timing.
        std::sort(measuredBlocks.begin(), measuredBlocks.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        // A negative numIter is taken as 0, because the cast to an unsigned size would otherwise
        // ask for a huge vector.
        std::vector<iterationChange> frame(static_cast<std::size_t>(std::max(settings.numIter, 0)));
        for (const auto& block : measuredBlocks)
            for (std::size_t k = 0; k < frame.size() && k < block.second.size(); ++k) {
                // Squared norms add up across blocks while ratios do not. Blocks with change 1 of
                // norm 100 and change 3 of norm 300 give 4 / 400, a relative change of 0.1 for the
                // frame.
                frame[k].change += block.second[k].change;
                frame[k].norm += block.second[k].norm;
            }
        iterations = settledIteration(frame, false);
    }
    // Work in planes times iterations: blocks of any length weigh what they cost.
    runWorkers(devices, result, double(Jlen) * std::max(iterations, 1));
    // The block recorded one entry per iteration it ran. Applying the same test to them finds the
    // iteration at which the callback stopped the engine, so iterationsRun reports that and not
    // the cap.
    if (blockStopsItself && !measuredBlocks.empty())
        iterations = settledIteration(measuredBlocks.front().second, true);

    // Planes no worker finished hold whatever the allocation left there: never hand them on as a result.
    if (Jlen == 0 || planesDeconvolved < Jlen) {
        tarvane::fail(tarvane::status::incomplete, "ERROR: runMultiviewDeconvolution: ", planesDeconvolved, " of ",
                      Jlen, " planes were deconvolved; no usable device could process the remaining blocks");
    }
}

// Runs one full pass and returns once all workers have ended. It is called twice when a measuring
// pass is needed, so everything that counts claims or planes has to start afresh here.
void blockScheduler::runWorkers(const std::vector<GPUrecord>& devices, fusedVolume& result, double work)
{
    const int d = partition.dimBlockPartition;
    // These resets take no lock because no worker is running yet.
    claims = blockClaims(d >= 0 && d < 3 ? result.Jsize[d] : 0, partition.overlap);
    planesDeconvolved = 0;
    abandoned = false;
    blocksClaimed = 0;
    // The workers use this reporter by reference, so it has to outlive the call that runs them.
    progressReporter progress(measuringPass ? "Deconvolution, measuring when to stop" : "Deconvolution", work,
                              listener);
    tarvane::runWorkerThreads(devices.size(), [&](std::size_t g) {
        try {
            multiviewDeconvolutionBlockWise(devices[g], result, progress);
        } catch (...) {
            // Set before rethrowing, so that the other workers get no further claim and end after
            // their current block instead of finishing a frame that is already lost.
            std::lock_guard<std::mutex> lock(partitionMutex);
            abandoned = true;
            throw;
        }
    });
}

namespace {

// Whether an iteration's relative change is at most threshold; an estimate that is no longer
// finite (inf - inf, NaN) never is.
bool settled(const blockScheduler::iterationChange& c, double threshold)
{
    // Comparing squares avoids the root and a division by a zero norm: with threshold 0.01 and
    // norm 1000000, a change up to 100 is settled. The finite tests matter because inf <= inf
    // would hold. An estimate that is zero and stays zero counts as settled.
    return std::isfinite(c.change) && std::isfinite(c.norm) && c.change <= threshold * threshold * c.norm;
}

}  // namespace

// Entry k belongs to iteration k + 1, so a first settled entry at index 2 returns 3. With no
// settled entry the result is the number of entries, which is 0 for an empty list.
std::int32_t blockScheduler::settledIteration(const std::vector<iterationChange>& perIteration, bool oneBlock) const
{
    const double t = settings.stopChange;
    // Used for the printed text only; the decision is made by settled.
    auto relative = [](const iterationChange& c) { return c.norm > 0.0 ? std::sqrt(c.change / c.norm) : 0.0; };
    for (std::size_t k = 0; k < perIteration.size(); ++k)
        if (settled(perIteration[k], t)) {
            // In one block the run itself stopped there; otherwise the blocks run that many.
            std::cout << "numIter auto: " << (oneBlock ? "stopped after" : "every block runs") << " iteration "
                      << k + 1 << " of at most " << settings.numIter << ": the estimate changed by "
                      << relative(perIteration[k]) << " of its norm, below " << t << std::endl;
            return static_cast<std::int32_t>(k + 1);
        }
    std::cout << "numIter auto: ran the cap of " << perIteration.size() << " iterations; the estimate still changed by "
              << (perIteration.empty() ? 0.0 : relative(perIteration.back())) << " of its norm per iteration (threshold "
              << t << ")" << std::endl;
    return static_cast<std::int32_t>(perIteration.size());
}

namespace {

// The squared norms of now - before and of now over the planes [first, first + count) along
// dimension d of a block of extents dims.
std::pair<double, double> claimedChange(const float* now, const float* before, const std::uint32_t dims[3], int d,
                                        std::int64_t first, std::int64_t count)
{
    // Summed in double, since millions of small float squares would lose their low digits in a
    // float total.
    double change = 0.0, norm = 0.0;
    std::uint64_t i = 0;
    for (std::int64_t z = 0; z < dims[2]; ++z)
        for (std::int64_t y = 0; y < dims[1]; ++y)
            for (std::int64_t x = 0; x < dims[0]; ++x, ++i) {
                const std::int64_t plane = d == 0 ? x : (d == 1 ? y : z);
                // Guard and overlap planes are left out, so that a plane present in two blocks
                // enters the frame's sums once. The index i advances in the loop header and
                // therefore stays in step when a voxel is skipped.
                if (plane < first || plane >= first + count)
                    continue;
                const double difference = double(now[i]) - double(before[i]);
                change += difference * difference;
                norm += double(now[i]) * double(now[i]);
            }
    return {change, norm};
}

}  // namespace

// Prepares the callbacks that workDeviceShare drives: set up an engine for a block length, claim,
// deconvolve, give back. This method holds the engine and the block geometry that they share.
// Returning early is no error in itself, because another device may take the planes and the check
// after the workers finds any left over.
void blockScheduler::multiviewDeconvolutionBlockWise(const GPUrecord& gpu, fusedVolume& result,
                                                     progressReporter& progress)
{
    const int d = partition.dimBlockPartition;
    if (d < 0 || d > 2)
        return;
    // Warnings printed as notes of the progress, which clear its bar first.
    const auto note = [&](const std::string& line) { progress.note(line); };
    const std::uint32_t* Jsize = result.Jsize;
    const std::int64_t Jlen = Jsize[d];
    const std::int64_t maxLength = deviceBlockLength(Jlen, gpu.maxSizeDimBlockPartition, axisCut);
    const std::int64_t chunk = partition.chunk(Jlen, maxLength);
    // Guard and overlap use up part of the block, so a small device can end up with no planes of
    // its own to deliver.
    if (chunk <= 0) {
        tarvane::warn("device CUDA " + std::to_string(gpu.devCUDA) + " with GPU " + gpu.devName +
                          " cannot process enough effective planes after padding  (chunkSize = " +
                          std::to_string(chunk) + ")",
                      note);
        return;
    }
    // CUDA's current device belongs to the calling thread, so each worker selects its own before
    // its engine allocates anything.
    gpu::setCurrentDevice(gpu.devCUDA, moduleSource, __LINE__);
    const bool useWeights = weights.size() > 1;
    const std::string device = "device CUDA " + std::to_string(gpu.devCUDA);
    // An allocation the device refuses for want of memory: it retries with shorter blocks, then
    // leaves them to others. Any other refusal ends the device's work with a warning; the planes
    // it leaves undone are the run's one error, reported once the workers are done.
    const auto allocated = [&](const std::function<void()>& allocate, const std::string& what) {
        try {
            allocate();
            return deviceStep::done;
        } catch (const tarvane::error& e) {
            if (e.status() == tarvane::status::notEnoughMemory)
                return deviceStep::outOfMemory;
            tarvane::warn(device + " cannot prepare " + what + ": " + e.reason(), note);
            return deviceStep::failed;
        }
    };

    // The callbacks below capture these by reference: setUp rewrites them for each block length
    // and deconvolve reads the latest values.
    std::unique_ptr<multiviewDeconvolution<float>> engine;
    std::int64_t guard = 0;
    std::uint32_t blockDims[3] = {Jsize[0], Jsize[1], Jsize[2]};
    viewDims blockExtents;
    deviceShare share;
    share.axisLength = Jlen;
    share.chunk = [&](std::int64_t length) { return partition.chunk(Jlen, length); };
    // May run more than once on a device, with a shorter length after memory ran out. Guard and
    // block extents must change together with the engine, as all three describe the same block.
    share.setUp = [&](std::int64_t length) {
        guard = guardPlanes(Jlen, length, partition.guard);
        blockDims[d] = static_cast<std::uint32_t>(length);
        blockExtents.ndims = 3;
        for (int a = 0; a < 3; ++a)
            blockExtents.dims[a] = blockDims[a];
        engine.reset();  // the longer blocks' device arrays go before the shorter ones are made
        engine = std::make_unique<multiviewDeconvolution<float>>();
        engine->backProjection = settings.backProjection;
        engine->setNumberOfViews(numViews);
        // A fresh engine has no PSFs, so they are handed over again after each rebuild.
        for (int i = 0; i < numViews; ++i)
            engine->psf.setImage(i, psf.host(i), psf.dims(i).dims);
        // This overload takes the block extents and makes what depends on them alone; the one in
        // deconvolveBlock takes the background and runs after the block's views are loaded.
        return allocated([&] { engine->allocate_workspace(blockDims, useWeights, settings.fftPlanning); },
                         "its deconvolution workspace");
    };
    share.claim = [&](std::int64_t chunk, zSlab& claim) {
        std::lock_guard<std::mutex> lock(partitionMutex);
        // abandoned is tested under the same lock that sets it, so no claim is handed out after a
        // failure was recorded.
        return !abandoned && claims.next(chunk, claim);
    };
    share.giveBack = [&](const zSlab& claim) {
        std::lock_guard<std::mutex> lock(partitionMutex);
        // Puts planes this device could not process back into the shared claims for a later claim
        // to pick up.
        claims.giveBack(claim);
    };
    share.warn = [&](const std::string& text) { tarvane::warn(text, note); };
    share.deconvolve = [&](const zSlab& claim) {
        return deconvolveBlock(gpu, *engine, claim, blockDims, blockExtents, guard, result, progress, allocated);
    };
    workDeviceShare(maxLength, device + " with GPU " + gpu.devName, share);
}

// Loads one claim into the engine, iterates and stitches. Planes are counted only after they are
// in J, so every early return or exception leaves them missing from the total and the final check
// notices.
deviceStep blockScheduler::deconvolveBlock(const GPUrecord& gpu, multiviewDeconvolution<float>& engine,
                                             const zSlab& claim,
                                             const std::uint32_t blockDims[3], const viewDims& blockExtents,
                                             std::int64_t guard, fusedVolume& result, progressReporter& progress,
                                             const std::function<deviceStep(const std::function<void()>&, const std::string&)>& allocated)
{
    const int d = partition.dimBlockPartition;
    const std::uint32_t* Jsize = result.Jsize;
    const std::int64_t Jlen = Jsize[d];
    const bool useWeights = weights.size() > 1;
    const std::uint64_t blockVoxels = std::uint64_t(blockDims[0]) * blockDims[1] * blockDims[2];
    std::string block;
    {
        std::lock_guard<std::mutex> lock(partitionMutex);
        block = "block " + std::to_string(++blocksClaimed) +
                (blocksExpected > 0 ? " of " + std::to_string(blocksExpected) : "");
    }
    // The only claim there will be, its block the whole volume: the arrays are not needed after it.
    const bool wholeVolume = claim.numPlanes() == Jlen && guard == 0;
    for (int i = 0; i < numViews; ++i) {
        if (wholeVolume) {
            engine.img.takeHost(i, img, i);
            engine.weights.takeHost(i, weights, i);
            continue;
        }
        for (multiviewImage<float>* kind : {&engine.img, &engine.weights}) {
            const multiviewImage<float>& source = kind == &engine.img ? img : weights;
            if (kind == &engine.weights && !useWeights)
                continue;
            kind->setDims(i, blockExtents);
            kind->allocateHost(i, blockVoxels);
            // lowerBound to the end of the claim includes the overlap on both sides, so the engine
            // sees the neighbouring planes although only the claimed ones are kept.
            copyPlanesIntoBlock(kind->host(i), blockDims, d, source.host(i), Jsize, claim.lowerBound,
                                claim.numPlanes(), guard);
        }
    }
    // The box is half open and tells the engine which voxels hold data. With guard 8 and a claim
    // of 100 planes it spans 8 to 108 along d, leaving out the guard and any zero tail.
    std::uint32_t observedLower[3] = {0, 0, 0}, observedUpper[3] = {blockDims[0], blockDims[1], blockDims[2]};
    observedLower[d] = static_cast<std::uint32_t>(guard);
    observedUpper[d] = static_cast<std::uint32_t>(guard + claim.numPlanes());
    // When z itself is cut, the claim has already set its range; otherwise the planes of zData
    // limit it, with a negative end keeping the block's full z extent.
    if (d != 2) {
        observedLower[2] = static_cast<std::uint32_t>(zData.first);
        if (zData.end >= 0)
            observedUpper[2] = static_cast<std::uint32_t>(zData.end);
    }
    const viewDims& b = engine.img.dims(0);
    progress.note("GPU " + std::to_string(gpu.devCUDA) + " performing Lucy_Richardson in block of " +
                  std::to_string(b.dims[0]) + "x" + std::to_string(b.dims[1]) + "x" + std::to_string(b.dims[2]) +
                  " pixels");

    const deviceStep ready = allocated([&] { engine.allocate_workspace(settings.imBackground, useWeights); },
                                       "the block at plane " + std::to_string(claim.zStart));
    // The views moved into the engine may be gone: no other device can take that block. The claim
    // stays unfinished; the check after the workers reports it.
    if (ready == deviceStep::outOfMemory && wholeVolume)
        tarvane::warn("device CUDA " + std::to_string(gpu.devCUDA) + " cannot prepare the block at plane " +
                          std::to_string(claim.zStart) + ": not enough memory",
                      [&](const std::string& line) { progress.note(line); });
    // Reporting outOfMemory would let the claim be tried again, but the views were moved out of
    // their containers and cannot be loaded a second time, so the whole-volume case becomes a
    // final failure.
    if (ready != deviceStep::done)
        return wholeVolume ? deviceStep::failed : ready;
    engine.setObservedBox(observedLower, observedUpper);
    const double planes = static_cast<double>(claim.numClaimed());
    // With numIterAuto the change of every iteration over the claimed planes is measured on a
    // host copy of the estimate; a single block stops itself, as it is the whole frame.
    const bool measure = measuringPass || blockStopsItself;
    const std::uint64_t nVox = std::uint64_t(blockDims[0]) * blockDims[1] * blockDims[2];
    std::vector<float> previous;
    std::vector<iterationChange> changes;
    if (measure) {
        // The starting estimate is saved so that the first iteration also has something to be
        // compared with.
        engine.estimate.copyDeviceToHost(0);
        previous.assign(engine.estimate.host(0), engine.estimate.host(0) + nVox);
    }
    // The measuring pass always goes to the cap; the real pass uses the count settled from it, or
    // numIter when none was measured.
    const std::int32_t count = measuringPass ? settings.numIter : iterations;
    const std::string of = blockStopsItself ? " of at most " : " of ";
    // The engine calls back after an iteration, and the returned value says whether to go on.
    engine.deconvolution_LR_TV(count, settings.lambdaTV, settings.update, [&](int iteration) {
        progress.advance(planes, block + ", iteration " + std::to_string(iteration) + of + std::to_string(count));
        if (!measure)
            return true;
        engine.estimate.copyDeviceToHost(0);
        const float* now = engine.estimate.host(0);
        // guard + blockOffset is the block plane of the first claimed plane: with guard 8,
        // blockOffset 10 and 80 claimed planes, block planes 18 to 97 are measured.
        const auto [change, norm] =
            claimedChange(now, previous.data(), blockDims, d, guard + claim.blockOffset, claim.numClaimed());
        changes.push_back({change, norm});
        // Must follow the measurement, as it overwrites the estimate of the iteration before.
        std::copy(now, now + nVox, previous.begin());
        // A block may not stop early while measuring: the frame's sum for iteration k needs the
        // entry of every block, even of one that has long settled.
        return measuringPass || !settled({change, norm}, settings.stopChange);
    });
    // Needed even when changes were measured, because without measuring nothing has brought the
    // estimate to the host yet.
    engine.estimate.copyDeviceToHost(0);
    copyBlockResultToJ(result, engine.estimate.host(0), blockDims, claim.zStart, guard + claim.blockOffset,
                       claim.numClaimed());
    // Each iteration has already reported its planes. With a count of 0 none did, so they are
    // added here, matching the work total that takes at least one iteration.
    progress.advance(count > 0 ? 0.0 : planes, block + " done", true);
    std::lock_guard<std::mutex> lock(partitionMutex);
    planesDeconvolved += claim.numClaimed();
    if (measure)
        measuredBlocks.emplace_back(claim.zStart, std::move(changes));
    return deviceStep::done;
}
