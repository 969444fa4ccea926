/*
 * Cuts the output volume along one dimension, deconvolves the pieces on all listed GPUs and
 * assembles them in J. The run method allocates J, resets the counters and starts one thread per
 * GPU on the given worker method. Each worker repeatedly takes the next slab by moving
 * offsetBlockPartition under partitionMutex, copies that region of every view into its own engine,
 * iterates and writes back the claimed planes. planesDeconvolved, guarded by the same mutex,
 * decides at the end whether J is complete.
 */
#include "pipeline/blockStitching.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "pipeline/multiGPUblockController.h"
#include "engine/multiviewDeconvolution.h"
#include "backend/standardCUDAfunctions.h"
#include "vxs_ROI.h"
#include "pipeline/zSlabPartition.h"

// Takes offsets in planes, not in voxels. With d = 1, offset 50, blockOffset 11 and numPlanes 20,
// rows 11 to 30 of each z plane of the block become rows 50 to 69 of J.
int copyBlockPlanes(float* J, const std::uint32_t Jsize[3], int d, const float* Jblock,
                    const std::uint32_t blockDims[3], std::int64_t offset, std::int64_t blockOffset,
                    std::int64_t numPlanes)
{
    const std::int64_t bx = blockDims[0], by = blockDims[1], bz = blockDims[2];
    const std::int64_t Jx = Jsize[0], Jy = Jsize[1];
    if (d == 0) {
        // Rows of the block and of J differ in length here, so each strip is addressed with its
        // own stride.
        for (std::int64_t z = 0; z < bz; ++z)
            for (std::int64_t y = 0; y < by; ++y)
                std::memcpy(J + (z * Jy + y) * Jx + offset, Jblock + (z * by + y) * bx + blockOffset,
                            static_cast<std::size_t>(numPlanes) * sizeof(float));
        return 0;
    }
    if (d == 1) {
        // Relies on the block and J having the same x extent, which makes the numPlanes rows one
        // contiguous piece.
        for (std::int64_t z = 0; z < bz; ++z)
            std::memcpy(J + (z * Jy + offset) * Jx, Jblock + (z * by + blockOffset) * bx,
                        static_cast<std::size_t>(numPlanes * bx) * sizeof(float));
        return 0;
    }
    return 3;
}

// ---------------------------------------------------------------------------------------------
// Controller members: block-wise deconvolution on all devices and stitching into J.

void multiGPUblockController::copyBlockResultToJ(const float* Jblock, const std::uint32_t blockDims[3],
                                                 std::int64_t offset, std::int64_t blockOffset, std::int64_t numPlanes)
{
    // Runs without a lock: workers write different planes of J. A partition along z ends the whole
    // process with code 3, not just this worker, and only after the first block has been computed.
    if (copyBlockPlanes(J.get(), Jsize, dimBlockPartition, Jblock, blockDims, offset, blockOffset, numPlanes) != 0) {
        std::cout << "TODO:ERROR: copyBlockResultToJ: function hardcoded to stitch in x or y-direction" << std::endl;
        std::exit(3);
    }
}

// The worker is passed as a member pointer and called once per entry of GPUinfo with its index.
// Returns 0 when the whole axis was stitched, otherwise deconvolutionIncomplete.
int multiGPUblockController::runMultiviewDeconvolution(void (multiGPUblockController::*worker)(std::uint64_t))
{
    // The extents come from view 0. Without views they are all 0, and the run ends as incomplete.
    for (int d = 0; d < 3; ++d)
        Jsize[d] = full_img.dimsVec.empty() ? 0 : static_cast<std::uint32_t>(full_img.dimsVec[0].dims[d]);
    // The previous result goes first, so that two full-size results never coexist.
    J.reset();
    J.reset(new float[std::size_t(Jsize[0]) * Jsize[1] * Jsize[2]]);
    // Both counters must be reset before the first thread starts, since the workers read and
    // advance them at once.
    offsetBlockPartition = 0;
    planesDeconvolved = 0;

    std::vector<std::thread> workers;
    for (std::uint64_t g = 0; g < GPUinfo.size(); ++g)
        workers.emplace_back(worker, this, g);
    // After the joins no other thread touches planesDeconvolved, so it is read below without the
    // mutex.
    for (std::thread& w : workers)
        w.join();

    // Planes no worker finished hold whatever the allocation left there: never hand them on as a result.
    const std::int64_t Jlen = dimBlockPartition >= 0 && dimBlockPartition < 3 ? Jsize[dimBlockPartition] : 0;
    if (Jlen == 0 || planesDeconvolved < Jlen) {
        std::cout << "ERROR: runMultiviewDeconvolution: " << planesDeconvolved << " of " << Jlen
                  << " planes were deconvolved; no usable device could process the remaining blocks" << std::endl;
        return deconvolutionIncomplete;
    }
    return 0;
}

// Returns without an error code in every case; a worker that gives up simply adds nothing to
// planesDeconvolved.
void multiGPUblockController::multiviewDeconvolutionBlockWise(std::uint64_t g)
{
    const GPUrecord& gpu = GPUinfo[g];
    const int d = dimBlockPartition;
    if (d < 0 || d > 2)
        return;
    const std::int64_t Jlen = Jsize[d];
    // Planes added on each side of a slab so that the PSF does not reach past the block's edge: a
    // PSF extent of 21 gives 21 / 2 + 1 = 11.
    const std::int64_t halfPadding = psfExtentBlockPartition / 2 + 1;
    // What remains for the slab itself: a device limit of 256 with padding 11 leaves 234 planes.
    // The cast to a signed type comes before the subtraction, so a limit below the padding turns
    // negative and is caught below instead of wrapping.
    const std::int64_t chunk =
        std::min<std::int64_t>(Jlen, static_cast<std::int64_t>(gpu.maxSizeDimBlockPartition) - 2 * halfPadding);
    if (chunk <= 0) {
        std::cout << "WARNING: device CUDA " << gpu.devCUDA << " with GPU " << gpu.devName
                  << " cannot process enough effective planes after padding  (chunkSize = " << chunk << ")" << std::endl;
        return;
    }
    // Selected before the engine exists, so that its allocations go to this GPU.
    setDeviceCUDA(gpu.devCUDA);

    multiviewDeconvolution<float> engine;
    engine.setNumberOfViews(numViews);
    for (int i = 0; i < numViews; ++i)
        engine.psf.setImage(i, full_psf.hostVec[i], full_psf.dimsVec[i].dims);

    std::uint32_t blockDims[3] = {Jsize[0], Jsize[1], Jsize[2]};
    // One block size serves all slabs of this device, so the workspace for it is prepared once,
    // before the loop.
    blockDims[d] = static_cast<std::uint32_t>(std::min<std::int64_t>(Jlen, gpu.maxSizeDimBlockPartition));
    const std::uint32_t volDims[5] = {Jsize[0], Jsize[1], Jsize[2], 1, 1};
    const bool useWeights = full_weights.hostVec.size() > 1;
    int status = engine.allocate_workspace(blockDims, useWeights);
    if (status > 0) {
        std::cout << "ERROR: device CUDA " << gpu.devCUDA << " cannot prepare its deconvolution workspace (code "
                  << status << ")" << std::endl;
        return;
    }

    for (;;) {
        zSlab claim;
        {
            // Reading the offset and moving it on must be one step, or two workers could take the
            // same slab. The lock ends with this scope, so the long computation does not hold up
            // the others.
            std::lock_guard<std::mutex> lock(partitionMutex);
            if (offsetBlockPartition >= Jlen)
                break;
            claim = zSlabAt(offsetBlockPartition, Jlen, chunk, halfPadding);
            offsetBlockPartition = claim.zNext;
        }
        vxs_ROI roi;
        // setPlane gives the region for a single plane; the next two lines widen it along d to the
        // padded slab.
        roi.setPlane(static_cast<std::uint32_t>(claim.zStart), d, volDims);
        roi.lowerBound[d] = static_cast<std::uint32_t>(claim.lowerBound);
        roi.upperBound[d] = static_cast<std::uint32_t>(claim.upperBound);
        // A slab with fewer planes than the block is padded up to blockDims, the size the engine's
        // workspace was prepared for.
        const bool shortBlock = claim.numPlanes() != static_cast<std::int64_t>(blockDims[d]);
        for (int i = 0; i < numViews; ++i) {
            engine.img.copyROI(full_img.hostVec[i], full_img.dimsVec[i], full_img.dimsVec[i].ndims, i, roi);
            engine.weights.copyROI(full_weights.hostVec[i], full_weights.dimsVec[i], full_weights.dimsVec[i].ndims, i,
                                   roi);
            if (shortBlock) {
                engine.padView(blockDims, i, "weight");
                engine.padView(blockDims, i, "img");
            }
        }
        const viewDims& b = engine.img.dimsVec[0];
        std::cout << "GPU " << gpu.devCUDA << " performing Lucy_Richardson in block of " << b.dims[0] << "x"
                  << b.dims[1] << "x" << b.dims[2] << " pixels" << std::endl;

        // Has to follow the loading of the views; the earlier overload only knew the block's
        // extents.
        status = engine.allocate_workspace(imBackground, useWeights);
        if (status > 0) {
            // The claim stays unfinished; the check after the workers reports it.
            std::cout << "ERROR: device CUDA " << gpu.devCUDA << " cannot prepare the block at plane "
                      << claim.zStart << " (code " << status << ")" << std::endl;
            return;
        }
        engine.deconvolution_LR_TV(numIter, lambdaTV);
        engine.estimate.copyDeviceToHost(0);
        // claim.blockOffset skips the padding planes in front, so only the claimed planes reach J,
        // starting at zStart.
        copyBlockResultToJ(engine.estimate.hostVec[0], blockDims, claim.zStart, claim.blockOffset,
                           claim.numClaimed());
        // Counted only once the planes are in J, so that the total never includes unfinished work.
        std::lock_guard<std::mutex> lock(partitionMutex);
        planesDeconvolved += claim.numClaimed();
    }
}
