// --check of both drivers: what a run would do and need, found from the parameter file, the views'
// headers and the PSFs (small) before anything is computed, with a warning for every value that
// suggests a mistake. It runs the run's own refusals in the run's order, so it stops where the run
// would stop, with the same line and status.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pipeline/runParameters.h"

enum class checkedDriver { wholeVolume, slabs };

// The files a driver would write for these parameters, for the refusal of outputs that are inputs;
// numSlabs: the slabs tarvane_slabs would process (0 for tarvane).
using driverOutputs =
    std::function<std::vector<std::string>(const runParameters&, const std::string& parameterFile, std::size_t numSlabs)>;

// Prints the output frame and z scale, every view's footprint, every PSF's extents and centring,
// the block partition per device, the memory both drivers would need beside the limits they would
// use, and the deconvolution's time from a timing of the FFTs of one block; "WARNING: " lines for
// suspicious values, and a last line "Check: ..." saying how many. Returns 0 when the run can
// start, or the status the run would end with after its refusal line (statusNotEnoughMemory when
// the driver's need exceeds the memory it can get).
int checkRun(const std::string& parameterFile, int maxGPUs, checkedDriver driver, const driverOutputs& outputs);

// Where a PSF lies in its box: the centre voxel the engine moves to the origin (extents / 2 rounded
// down), the centre of mass and the standard deviation about it along x, y, z (negative values
// left out).
struct psfShape {
    std::int64_t centre[3] = {0, 0, 0};
    double centreOfMass[3] = {0, 0, 0};
    double spread[3] = {0, 0, 0};
};
psfShape measurePSF(const float* psf, const std::int64_t dims[3]);

// Extent a PSF of this spread needs along an axis: +- 3 standard deviations, odd. --check warns
// about a PSF box more than twice as long, along some axis, as its longest spread needs.
std::int64_t extentForSpread(double spread);

// Memory of one part of a run, and all parts of a run at its peak.
struct memoryPart {
    std::string what;
    std::uint64_t bytes = 0;
};
struct memoryNeed {
    std::vector<memoryPart> parts;
    std::uint64_t total() const;
};

// The sizes host memory of a run depends on, in bytes.
struct runSizes {
    int numViews = 0;
    std::uint64_t views = 0;        // every view as read
    std::uint64_t largestView = 0;
    std::uint64_t psfs = 0;         // every PSF as the deconvolution gets it
    std::uint64_t frame = 0;        // one float volume of the output frame as computed (FFT-friendly)
    std::uint64_t slab = 0;         // one float volume of a slab of tarvane_slabs (blockZsize planes)
    std::uint64_t viewBoxes = 0;    // the most a slab reads of a view and its weights together, as floats
    std::uint64_t weightPlanes = 0; // the most planes of a view its weights are computed from at once
    std::uint64_t resultPass = 0;   // the planes of the result written per pass
};

// The program itself, its libraries, thread stacks and FFT plans before any volume: measured at
// about 15 MiB, counted twice over.
constexpr std::uint64_t programBytes = std::uint64_t(32) << 20;

// What each driver holds in host memory beside its deconvolution blocks (the host device sizes its
// blocks to what is left): tarvane every view and weight array in the frame; tarvane_slabs a slab
// of every view and weight array and the slab's result; both the PSFs.
std::uint64_t wholeVolumeHeldBytes(const runSizes& sizes);
std::uint64_t slabHeldBytes(const runSizes& sizes);

// Host memory of tarvane and of each job of tarvane_slabs at their peaks, part by part, with blocks
// of blockBytes (one float volume of a block). On the host device the blocks' whole workspace is
// host memory (4 numViews + 9 block volumes, as the block sizing counts it); beside a GPU only the
// host copies of a block's views and weights are. tarvane peaks while deconvolving, or with many
// views of a small frame while weighting.
memoryNeed wholeVolumeMemory(const runSizes& sizes, std::uint64_t blockBytes, bool hostDevice);

// The jobs of tarvane_slabs: the weights of one view (its planes with their halo as the file's
// copy, on the host, as input and output of the device and as the measure's scratch, and the
// planes being written); one
// slab (while preparing a view: every slab and the boxes of the view and its weights with the
// files' copies of them; while deconvolving: every slab, the slab's result and its part file
// being written, and the blocks); the assembly (planes read and written per pass). A plain run
// does them one after the other, so its peak is theirs.
struct slabJobsNeed {
    memoryNeed weights, slab, assembly;
    const memoryNeed& peak() const;
};
slabJobsNeed slabJobsMemory(const runSizes& sizes, std::uint64_t blockBytes, bool hostDevice);
