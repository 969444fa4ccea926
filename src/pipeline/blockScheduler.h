// Block-wise deconvolution of the output frame on all devices: one worker thread per device claims
// the next run of planes along the partition dimension, deconvolves that block with its own engine
// and stitches the claimed planes into the fused result J. The claims follow the same arithmetic
// along any partition dimension as the z slabs (cutBlockAt in zSlabPartition.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "backend/fftPlan.h"
#include "engine/deconvolutionUpdate.h"
#include "engine/multiviewDeconvolution.h"
#include "pipeline/blockClaims.h"
#include "pipeline/progressReporter.h"
#include "plan/blockPartition.h"
#include "plan/gpuRecord.h"
#include "views/multiviewImage.h"


struct deconvolutionSettings {
    std::int32_t numIter = 40;  // Lucy-Richardson iterations per block; with numIterAuto the cap
    float lambdaTV = 0.0001f;   // total-variation weight; 0 or less switches it off
    float imBackground = 100.0f;
    fftPlanningRigor fftPlanning = fftPlanningRigor::measure;
    deconvolutionUpdate update = deconvolutionUpdate::standard;
    backProjectorSettings backProjection;
    // Stop once the estimate's relative change over the whole frame falls to stopChange.
    bool numIterAuto = false;
    double stopChange = autoStopThreshold;
};

// The fused volume, x fastest.
struct fusedVolume {
    std::unique_ptr<float[]> J;
    std::uint32_t Jsize[3] = {0, 0, 0};
};

// Copies numPlanes planes along dimension d (0 x, 1 y), starting at plane blockOffset of the block
// Jblock (extents blockDims, x fastest), into J (extents Jsize) starting at plane offset. The
// other two extents of the block equal those of J. Returns 0, or 3 for d other than 0 and 1
// (nothing copied).
int copyBlockPlanes(float* J, const std::uint32_t Jsize[3], int d, const float* Jblock,
                    const std::uint32_t blockDims[3], std::int64_t offset, std::int64_t blockOffset,
                    std::int64_t numPlanes);

// Fills block (extents blockDims, x fastest) with zeros and, along dimension d (0 x, 1 y, 2 z), its
// planes guard ... guard + numPlanes - 1 with planes lowerBound ... of volume (extents Jsize, equal
// to blockDims along the other two dimensions), planes beyond either end of volume wrapping
// around it (planeRuns).
void copyPlanesIntoBlock(float* block, const std::uint32_t blockDims[3], int d, const float* volume,
                         const std::uint32_t Jsize[3], std::int64_t lowerBound, std::int64_t numPlanes,
                         std::int64_t guard);

// Planes along z that hold the views' data, [first, end); the others are unobserved (the guard
// and padding of a z slab). end below 0: to the last plane.
struct observedPlanes {
    std::int64_t first = 0;
    std::int64_t end = -1;
};

class blockScheduler {
public:
    // The views and weights in the output frame (all of the extents of the result) and the PSFs;
    // the containers must outlive the scheduler. Weights are used when there are at least two.
    // When one block covers the whole volume, the views and weights move into its engine instead
    // of being copied and are released with it: their containers keep the extents, not the arrays.
    // listener hears the deconvolution's progress. Planes along z outside zData hold no data.
    // A partition dimension that one block holds is not cut; a cut one gives blocks of the
    // device's length with the partition's guard and overlap (zSlabPartition.h).
    blockScheduler(multiviewImage<float>& img, multiviewImage<float>& weights, const multiviewImage<float>& psf,
                   int numViews, blockPartition partition, deconvolutionSettings settings,
                   progressListener listener = {}, observedPlanes zData = {});

    // Releases the previous result, allocates J with the extents of view 0 and runs
    // multiviewDeconvolutionBlockWise on one thread per device, its progress reported per block and
    // per iteration ("Deconvolution: ..."). Throws tarvane::error with status::incomplete
    // when the workers left planes of J unprocessed (no usable device, or every device too small
    // for a block). A failure of a worker is rethrown after every worker has ended; the others stop
    // claiming blocks.
    // With numIterAuto, every block runs the same count: the first iteration whose change over the
    // claimed planes of all blocks is below the threshold (or the cap). With more than one block
    // that takes a first pass of every block to the cap that only measures the changes.
    void runMultiviewDeconvolution(const std::vector<GPUrecord>& devices, fusedVolume& result);

    // The iterations every block ran in the last run.
    std::int32_t iterationsRun() const { return iterations; }

    // Per iteration, over the claimed planes: the squared norm of the change of the estimate and
    // of the estimate itself.
    struct iterationChange {
        double change = 0.0;
        double norm = 0.0;
    };

private:
    multiviewImage<float>& img;
    multiviewImage<float>& weights;
    const multiviewImage<float>& psf;
    const int numViews;
    const blockPartition partition;
    const deconvolutionSettings settings;
    const progressListener listener;
    const observedPlanes zData;

    std::mutex partitionMutex;
    blockClaims claims{0, 0};               // under partitionMutex
    std::int64_t planesDeconvolved = 0;     // planes stitched into J; under partitionMutex
    bool abandoned = false;                 // a worker failed: no more claims; under partitionMutex
    std::int64_t blocksClaimed = 0;         // under partitionMutex
    std::int64_t blocksExpected = 0;        // with one device; 0 when the devices share them unknowably
    bool axisCut = false;                   // some device cannot hold the whole partition dimension
    std::int32_t iterations = 0;            // what every block runs in this pass

    // With numIterAuto: per block (by its first claimed plane, so that the sums are taken in one
    // order) the changes of its iterations; under partitionMutex.
    bool measuringPass = false;
    bool blockStopsItself = false;  // numIterAuto with the whole frame in one block
    std::vector<std::pair<std::int64_t, std::vector<iterationChange>>> measuredBlocks;

    // One pass of the workers over all blocks.
    void runWorkers(const std::vector<GPUrecord>& devices, fusedVolume& result, double work);
    // The first iteration whose summed relative change is below the threshold, or the cap; prints it.
    std::int32_t settledIteration(const std::vector<iterationChange>& perIteration, bool oneBlock) const;

    // Worker for one device: claims blocks, deconvolves them with its own engine and stitches the
    // claimed planes into result. Its lines go through progress, which may have a bar drawn.
    void multiviewDeconvolutionBlockWise(const GPUrecord& gpu, fusedVolume& result, progressReporter& progress);
    // Deconvolves one claimed block of extents blockDims on the device's engine and stitches its
    // claimed planes into result; allocated runs an allocation, named what.
    deviceStep deconvolveBlock(const GPUrecord& gpu, multiviewDeconvolution<float>& engine, const zSlab& claim,
                                 const std::uint32_t blockDims[3], const viewDims& blockExtents, std::int64_t guard,
                                 fusedVolume& result, progressReporter& progress,
                                 const std::function<deviceStep(const std::function<void()>&, const std::string&)>& allocated);
    // Copies the claimed planes of a block into J; a partition along z throws tarvane::error with
    // status 3.
    void copyBlockResultToJ(fusedVolume& result, const float* Jblock, const std::uint32_t blockDims[3],
                            std::int64_t offset, std::int64_t blockOffset, std::int64_t numPlanes);
};
