// Contrast weights of the views of a run: whole views or z slabs on one device, or all views on
// all devices with one worker thread per device taking views in turn.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "pipeline/progressReporter.h"
#include "plan/gpuRecord.h"
#include "views/multiviewImage.h"

struct weightSettings {
    float anisotropyZ = 1.0f;  // z scale of the smoothing
    float threshold = 0.0f;    // floor of the weights
};

class weightsScheduler {
public:
    // Weights of the first numViews views of views go into the same views of weights; both
    // containers must outlive the scheduler.
    weightsScheduler(multiviewImage<float>& views, multiviewImage<float>& weights, int numViews, weightSettings settings);

    // Weights of view i on the current device, the whole view at once.
    void calculateWeightsSingleView(int i);
    // The same in z slabs that fit freeBytes of device memory. Throws tarvane::error with status 3
    // when not even one slab with its halo fits.
    void calculateWeightsSingleView_lowMem(int i, std::uint64_t freeBytes);
    // Weights of view i on device devCUDA, whole or in slabs as its free memory allows.
    void calculateWeights(int i, int devCUDA);
    // Weights of all views, one worker thread per device taking the next view in turn, each view
    // done a milestone of progress when given. A failure of a worker is rethrown here after every
    // worker has ended.
    void calculateWeightsAllViews(const std::vector<GPUrecord>& devices, progressReporter* progress = nullptr);

    // Views claimed by the workers so far, including the one claim past the last view that
    // ends each worker.
    std::int64_t claims() const;

private:
    multiviewImage<float>& views;
    multiviewImage<float>& weights;
    const int numViews;
    const weightSettings settings;
    mutable std::mutex claimMutex;
    std::int64_t nextView = 0;  // under claimMutex

    void sizeWeightsToViews();
    void calculateWeightsOnDevice(int i, int devCUDA);
    void calculateWeightsWorker(int devCUDA, progressReporter* progress);
};
