// What a run will do, decided before any voxel is computed: the output frame and where every view
// lies in it, how the frame is cut (partition axis, overlap, blocks per device, z slabs and the
// boxes of the views each slab reads), the memory of every job, and the fingerprint of every input
// and setting that changes the result. One function per driver makes it; the drivers, the slab
// jobs, --check and the Python package all execute the plan they are given, so no entry can decide
// differently from another. Making a plan starts no thread and allocates no device array.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "plan/blockPartition.h"
#include "plan/framePlacement.h"
#include "plan/gpuRecord.h"
#include "plan/memoryModel.h"
#include "plan/runParameters.h"
#include "plan/zSlabPartition.h"
#include "warp/affineTransform.h"

// The boxes of a view and of its weights that one slab reads (cubic and trilinear warps).
struct slabReads {
    voxelBox view;
    voxelBox weights;
};

struct plannedSlab {
    zSlab slab;
    std::vector<slabReads> reads;  // per view
};

// One device's blocks of a volume (the frame, or one slab): its record with the block length it
// uses (maxSizeDimBlockPartition), the extents of its blocks and how many it cuts alone; no blocks
// when none fits beside its overlap.
struct deviceBlocks {
    GPUrecord device;
    std::uint32_t blockDims[3] = {0, 0, 0};
    std::int64_t blocks = 0;
    std::uint64_t blockBytes = 0;  // one float volume of a block
    hostBlockNeed host;            // what deconvolving a block takes on the host device
};

enum class planDriver { wholeVolume, slabs };

struct runPlan {
    planDriver driver = planDriver::wholeVolume;
    std::vector<volumeExtents> viewExtents;  // every view as read, x, y, z
    std::vector<volumeExtents> psfExtents;   // every PSF as the deconvolution gets it
    volumeExtents frame{};                   // the output frame
    volumeExtents outDims{};                 // the frame as computed: FFT-friendly across the partition axis
    float zScale = 1.0f;
    std::array<float, 3> voxelSize{1.0f, 1.0f, 1.0f};  // of the output frame (outputVoxelSize)
    bool voxelSizeStated = false;                      // false: in the frame's own voxels
    std::vector<std::string> voxelWarnings;            // voxelSizeWarnings, for the run and --check
    std::array<double, 3> worldOrigin{};     // world position of the frame's voxel 0 (world units: its voxels)
    blockPartition partition;
    std::vector<deviceBlocks> devices;       // of the frame (tarvane) or of one slab (tarvane_slabs)
    // tarvane_slabs only: slab length, overlap on either side, planes a slab claims, the slabs (their
    // data wrapping around the frame's ends, see cutBlockAt; reads: the boxes of all its runs).
    std::int64_t slabDepth = 0, slabOverlap = 0, slabChunk = 0;
    std::int64_t slabGuard = 0;  // unobserved planes before every slab's data
    std::vector<plannedSlab> slabs;
    runSizes sizes;
    memoryNeed wholeVolume;                  // tarvane's memory at its peak
    slabJobsNeed slabJobs;                   // each job of tarvane_slabs at its peak
    // Fingerprints (16 hexadecimal digits): of everything the weights of each view depend on, and
    // of everything the deconvolved result depends on (the weights' fingerprints included).
    std::vector<std::string> weightsFingerprints;
    std::string resultFingerprint;

    // The memory the driver of this plan needs at its peak.
    const memoryNeed& memory() const { return driver == planDriver::slabs ? slabJobs.peak() : wholeVolume; }
    // The devices' records as the block scheduler takes them.
    std::vector<GPUrecord> deviceRecords() const;
};

// Where the plan gets what it reads: each call throws tarvane::error when it refuses. view(j) reads
// view j (or its header) and gives its extents; psf(j) reads PSF j as the deconvolution takes it
// and gives its extents. A driver's own order of reading is kept.
struct planSource {
    // The usable devices, listed.
    std::function<void(std::vector<GPUrecord>& devices)> devices;
    std::function<void(int j, volumeExtents& extents)> view;
    std::function<void(int j, volumeExtents& extents)> psf;
    // Voxel size of view 0 (x, y, z) as its file states it, or none.
    std::function<statedVoxelSize()> viewZeroVoxelSize;
    // Host memory the run may still take for everything it will hold, counted from now, with what
    // it holds already (views or PSFs read) added back.
    std::function<std::uint64_t()> hostMemory;
    // Identity of an input file for the fingerprints; empty for views handed over as arrays.
    std::function<std::string(const std::string& path)> fileIdentity;
    bool contrastWeights = true;  // false: the views are averaged, no weights
    // Whether the plan announces a frame placed from world matrices ("Output frame: X x Y x Z
    // voxels, voxel 0 at world (x, y, z)"); --check prints its own fuller line instead.
    bool announceFrame = true;
};

// tarvane: the devices, every view and PSF (in that order, view by view), the frame and the
// refusals of views that cannot be fused in it, the partition and the blocks of every device.
// Settles p (every view's A in the frame). A refusal throws tarvane::error.
void planWholeVolume(runParameters& p, const planSource& source, runPlan& plan);

// tarvane_slabs: the slab length (settled first), the devices, every view's header, the frame,
// every PSF, the refusals, the slabs with the boxes each reads, the blocks of every device per slab
// and the memory of every job.
void planSlabs(runParameters& p, const planSource& source, runPlan& plan);

// Views already in one frame (all of view 0's extents) with their PSFs: the devices, the views'
// and PSFs' extents, the partition and the blocks of every device.
void planHeldFrame(const runParameters& p, const planSource& source, runPlan& plan);

// The text of a fingerprint of every input and setting a result depends on that the parameters
// alone give: every view's and PSF's file identity (identity of its path), matrix and psfFrame, and
// every setting that changes a voxel of the result. A setting added to the parameter file that
// changes results must be added here, or parts and results made with another value would be
// reused. The plan's fingerprints add what it decides (frame, matrices in it, partition, slabs).
std::string resultInputsText(const runParameters& p, const std::function<std::string(const std::string& path)>& identity);

// The file identity of a fingerprint: path, size, modification time and a hash of a sample of the
// contents (see the definition for why a sample).
std::string inputFileIdentity(const std::string& path);

// 64-bit FNV-1a hash of bytes, continuing from seed (a hash of earlier bytes).
std::uint64_t fnv1a(const void* bytes, std::size_t n, std::uint64_t seed = 1469598103934665603ull);
// The hash of a text as 16 hexadecimal digits.
std::string settingsFingerprint(const std::string& text);
