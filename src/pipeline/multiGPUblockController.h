// The block controller: configuration read from the parameter file, the views,
// PSFs and weights of a run, the usable GPUs, the block partition and the fused
// result. Both drivers own exactly one controller for the whole run.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "views/multiviewImage.h"

// Status of runMultiviewDeconvolution when planes of J were left without a result.
constexpr int deconvolutionIncomplete = 7;

// One usable GPU.
struct GPUrecord {
    std::uint64_t mem = 0;                      // total device memory in bytes
    std::int32_t devCUDA = -1;                  // device ordinal
    std::string devName;
    std::uint32_t maxSizeDimBlockPartition = 0; // block length along dimBlockPartition; 0 until sized
};

// Numbers of a white-space separated list, read one at a time with formatted
// stream extraction; the list ends at the first word that is not a number.
// The float form also accepts the words "inf" and "-inf". Instantiated for
// std::int32_t (integer form) and float (float form).
template <class T>
std::vector<T> parseNumberList(const std::string& text);

class multiGPUblockController {
public:
    // --- configuration (parameter file) ---
    std::vector<std::string> imgFilename;  // per view, as written in the parameter file
    std::vector<std::string> psfFilename;  // per view
    std::vector<std::vector<float>> A;     // per view: 16 numbers of the affine matrix, file order
    std::int32_t verbose;                  // above 0: the drivers write debug volumes
    std::int32_t numIter;                  // Lucy-Richardson iterations per block
    std::int32_t numViews = 0;
    float anisotropyZ = 1.0f;              // z scale of the reference frame
    std::int32_t blockZsize;               // slab length along z of the slab driver
    bool saveAsUINT16;
    float weightThreshold;
    float imBackground;
    float lambdaTV;
    std::string prefix;                    // placed into the result file name

    // --- views, PSFs and weights ---
    multiviewImage<float> full_weights;
    multiviewImage<float> full_psf;
    multiviewImage<float> full_img;

    // --- GPUs ---
    std::vector<GPUrecord> GPUinfo;

    // --- result and block partition ---
    std::unique_ptr<float[]> J;            // fused result, Jsize elements, x fastest
    std::int32_t dimBlockPartition = -1;   // 0 x, 1 y, 2 z; -1 until chosen
    std::uint32_t psfExtentBlockPartition = 0;
    std::uint32_t Jsize[3] = {0, 0, 0};
    std::mutex partitionMutex;             // guards offsetBlockPartition
    std::int64_t offsetBlockPartition = 0; // next unclaimed plane (or view) of the workers

    // Reads the parameter file over the defaults. An unreadable or unusable
    // file ends the process with status 255 after its message.
    explicit multiGPUblockController(const std::string& paramFilePath);
    // Defaults only, no parameter file.
    multiGPUblockController();
    ~multiGPUblockController();

    multiGPUblockController(const multiGPUblockController&) = delete;
    multiGPUblockController& operator=(const multiGPUblockController&) = delete;

    void setDefaultParameters();
    // Reads the parameter file into the configuration fields (kept defaults for
    // absent settings) and derives anisotropyZ. Returns 0, or 255 after printing
    // why the file cannot be used; fields may then be partly filled.
    int readParameterFile(const std::string& paramFilePath);
    // z scale of the first view whose matrix is the identity apart from entry
    // 10 (within 0.001); 1 when no view has such a matrix.
    float anisotropyZfromAffine() const;

    // --- GPU discovery and block partition (blockPartition.cpp) ---
    // Usable GPUs among the first maxGPUs ordinals (all when maxGPUs <= 0).
    void queryGPUs(int maxGPUs);
    void listGPUs() const;
    // Ordinal of the GPU with the most memory; -1 when there is none.
    std::int32_t deviceWithMostMemory() const;
    // Partition along the dimension where the PSFs are shortest; always 0.
    std::int32_t findBestBlockPartitionDimension();
    // Jsize from the warped views and the block length GPU g can hold.
    void findMaxBlockPartitionSize(std::size_t g);
    void findMaxBlockPartitionSizeAllGPUs();

    // --- contrast weights of the views (weigthsBlurryMeasure.cpp) ---
    // Weights of view i on the current device, the whole view at once.
    void calculateWeightsSingleView(int i, float anisotropyZ);
    // The same in z slabs that fit freeBytes of device memory; ends the process with status 3 when
    // not even one slab with its halo fits.
    void calculateWeightsSingleView_lowMem(int i, float anisotropyZ, std::uint64_t freeBytes);
    // Weights of view i on device devCUDA, whole or in slabs as its free memory allows.
    void calculateWeights(int i, int devCUDA);
    // Weights of all views, one thread per entry of GPUinfo taking views from the shared counter.
    void calculateWeightsAllViews();
    void calculateWeightsWorker(std::size_t g);

    // --- block-wise deconvolution (blockStitching.cpp) ---
    // Allocates J with the extents of view 0 and runs worker(g) on one thread per entry of GPUinfo.
    // Returns 0, or deconvolutionIncomplete after a message when the workers left planes of J
    // unprocessed (no usable device, or every device too small for a block).
    int runMultiviewDeconvolution(void (multiGPUblockController::*worker)(std::uint64_t));
    // Worker for GPUinfo[g]: claims blocks along dimBlockPartition, deconvolves them with its own
    // engine and stitches the claimed planes into J.
    void multiviewDeconvolutionBlockWise(std::uint64_t g);
    // Copies numPlanes planes from plane blockOffset of Jblock (extents blockDims) into J from plane
    // offset, along dimBlockPartition; a partition along z ends the process with status 3.
    void copyBlockResultToJ(const float* Jblock, const std::uint32_t blockDims[3], std::int64_t offset,
                            std::int64_t blockOffset, std::int64_t numPlanes);

    // --- result output (resultOutput.cpp) ---
    // J as raw native floats in filename and its extents in filename + ".txt"; 0, or 2 after a
    // message when a file cannot be opened or not all data were written.
    int writeDeconvolutionResultRaw(const std::string& filename);

private:
    std::int64_t planesDeconvolved = 0;  // planes stitched into J by the workers; under partitionMutex
    void sizeWeightsToViews();
    void calculateWeightsOnDevice(int i, int devCUDA);
};
