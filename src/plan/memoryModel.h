// The memory model of a run: what each driver and each job of the slab driver holds in host memory
// at its peak, part by part, from the sizes of the run's volumes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plan/blockPartition.h"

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

// Host memory of tarvane at its peak, part by part, with blocks of blockBytes (one float volume of
// a block) whose engine needs host (hostDeconvolutionNeed). On the host device the engine is host
// memory; beside a GPU only the host copies of a block's views and weights are. tarvane peaks while
// deconvolving, or with many views of a small frame while weighting. A block that is the whole
// frame takes the run's views and weights (the standard update releases the weights once their
// shares are made), and the result is made once its work arrays are gone; cut blocks copy them,
// and the result is there while later blocks run.
memoryNeed wholeVolumeMemory(const runSizes& sizes, std::uint64_t blockBytes, const hostBlockNeed& host, bool hostDevice);

// The jobs of tarvane_slabs: the weights of one view (its planes with their halo as the file's
// copy, on the host, as input and output of the device and as the measure's scratch, and the
// planes being written); one
// slab (while preparing a view: every slab and the boxes of the view and its weights with the
// files' copies of them; while deconvolving: as tarvane deconvolves its frame, the slab's result
// and its part file beside cut blocks; then the result and its part file being written); the assembly (planes read and written per pass). A plain run
// does them one after the other, so its peak is theirs.
struct slabJobsNeed {
    memoryNeed weights, slab, assembly;
    const memoryNeed& peak() const;
};
slabJobsNeed slabJobsMemory(const runSizes& sizes, std::uint64_t blockBytes, const hostBlockNeed& host, bool hostDevice);
