/*
 * Computes the contrast weights of views on one or more GPUs and leaves them in the host arrays of
 * weights. Each device has a worker that claims the next view number under claimMutex, then works
 * on it outside the lock. The free device memory decides per view between one pass over the whole
 * view and slabs along its last axis. weights is sized before the workers start, since they share
 * it and fill only the entries they claimed.
 */
#include "pipeline/weightsScheduler.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "backend/commonCUDA.h"
#include "backend/error.h"
#include "backend/gpuRuntime.h"
#include "backend/workerThreads.h"
#include "plan/zSlabPartition.h"
#include "weights/weigthsBlurryMeasure.h"
#include "weights/weigthsBlurryMeasure_kernels.h"

namespace {

const char* const moduleSource = "src/pipeline/weightsScheduler";

// Device memory kept free beside the weights' working arrays.
constexpr std::uint64_t weightsReserveBytes = 104857600;

}  // namespace

weightsScheduler::weightsScheduler(multiviewImage<float>& views, multiviewImage<float>& weights, int numViews,
                                   weightSettings settings)
    : views(views), weights(weights), numViews(numViews), settings(settings)
{
}

void weightsScheduler::calculateWeightsSingleView(int i)
{
    const std::uint64_t n = views.numElements(i);
    views.allocateDevice(i, n);
    views.copyHostToDevice(i);
    if (weights.host(i) == nullptr)
        weights.allocateHost(i, n);
    weights.allocateDevice(i, n);
    const viewDims& d = views.dims(i);
    // Here the call stretches the weights itself (true); the slab path passes false, because a
    // slab does not know the range of the whole view.
    computeContrastWeights(weights.device(i), views.device(i), d.dims, d.ndims, settings.anisotropyZ, true, weightPower,
                           settings.threshold);
    weights.copyDeviceToHost(i);
    views.deallocateDevice(i);
    weights.deallocateDevice(i);
}

void weightsScheduler::calculateWeightsSingleView_lowMem(int i, std::uint64_t freeBytes)
{
    if (weights.host(i) == nullptr)
        weights.allocateHost(i, views.numElements(i));
    const viewDims& d = views.dims(i);
    const int a = d.ndims - 1;  // slabs along the last used axis
    std::uint64_t Q = 1;
    for (int k = 0; k < a; ++k)
        Q *= static_cast<std::uint64_t>(d.dims[k]);
    const std::int64_t Z = d.dims[a];

    // 12 bytes per voxel are three floats, the factor 3 of calculateWeightsOnDevice. With 512 x
    // 512 planes and 524288000 bytes free, 419430400 / 3145728 gives 133 planes. The comparison
    // keeps the unsigned subtraction from wrapping.
    const std::uint64_t maxPlanes = freeBytes > weightsReserveBytes ? (freeBytes - weightsReserveBytes) / (12 * Q) : 0;
    // The z radius of the smoothing: every stored plane sees its whole neighbourhood.
    const std::int64_t halo = static_cast<std::int64_t>(std::ceil(37.5 / static_cast<double>(settings.anisotropyZ)));
    // Signed, so that too little memory shows as a value below 1. With anisotropyZ 5 the halo is
    // ceil(7.5) = 8, and 133 planes leave 133 - 16 = 117 to store per slab.
    const std::int64_t chunk = static_cast<std::int64_t>(maxPlanes) - 2 * halo;
    if (chunk < 1)
        throw tarvane::error(tarvane::status::notEnoughMemory,
                             "ERROR: not enough memory: the contrast weights of view " + std::to_string(i) + " needed " +
                                 std::to_string(weightsReserveBytes + 12 * Q * (2 * halo + 1)) + " bytes, available " +
                                 std::to_string(freeBytes) + " bytes");
    const std::int64_t planesPerSlab = std::min(Z, chunk);
    // No slab is longer than the view, whatever the memory would allow.
    const std::uint64_t bufferPlanes = std::min<std::uint64_t>(maxPlanes, static_cast<std::uint64_t>(Z));
    const gpu::deviceArray<float> outArray(bufferPlanes * Q, moduleSource, __LINE__);
    const gpu::deviceArray<float> inArray(bufferPlanes * Q, moduleSource, __LINE__);
    float* out = outArray.data();
    float* in = inArray.data();

    // Unstretched weights slab by slab, with the range of the stored planes; the reductions start
    // where a reduction over the whole volume would.
    const float* image = views.host(i);
    float* w = weights.host(i);
    float mn = reductionInitialValue[red_min], mx = reductionInitialValue[red_max];
    for (const zSlab& s : planZSlabs(Z, planesPerSlab, halo)) {
        std::int64_t slabDims[3] = {d.dims[0], d.dims[1], d.dims[2]};
        slabDims[a] = s.numPlanes();
        copyArrayHostToDevice(image + s.lowerBound * Q, in, static_cast<std::uint64_t>(s.numPlanes()) * Q);
        computeContrastWeights(out, in, slabDims, d.ndims, settings.anisotropyZ, false, 1.0f, 0.0f);
        // Skips the halo planes below the stored ones: they lack neighbours at the slab's cut, so
        // they must enter neither the range nor the result.
        const float* stored = out + s.blockOffset * Q;
        const std::uint64_t n = static_cast<std::uint64_t>(s.numClaimed()) * Q;
        // The range has to cover every slab before any plane is stretched; a range per slab would
        // scale neighbouring slabs differently.
        mn = std::fmin(mn, reductionOperation(stored, n, red_min));
        mx = std::fmax(mx, reductionOperation(stored, n, red_max));
        copyArrayDeviceToHost(w + s.zStart * Q, stored, n);
    }
    // The stretch of the whole-view path, a buffer of planes at a time.
    for (std::int64_t g = 0; g < Z; g += static_cast<std::int64_t>(bufferPlanes)) {
        // The stretch needs no neighbouring planes, so whole buffers are used without halo: 300
        // planes with a buffer of 133 go as 133, 133 and 34.
        const std::uint64_t n = std::min<std::uint64_t>(bufferPlanes, static_cast<std::uint64_t>(Z - g)) * Q;
        copyArrayHostToDevice(w + g * Q, in, n);
        stretchContrastWeights(in, n, mn, mx, weightPower, settings.threshold);
        copyArrayDeviceToHost(w + g * Q, in, n);
    }
}

void weightsScheduler::sizeWeightsToViews()
{
    // A negative numViews would become a huge size_t, hence the clamp to 0.
    weights.resize(static_cast<std::size_t>(std::max(numViews, 0)));
}

void weightsScheduler::calculateWeightsOnDevice(int i, int devCUDA)
{
    weights.setDims(i, views.dims(i));
    // A 512 x 512 x 100 float view needs 3 x 104857600 + 104857600 = 419430400 bytes; with exactly
    // that much free it still goes by slabs.
    const std::uint64_t need = 3 * views.numBytes(i) + weightsReserveBytes;
    const std::uint64_t freeBytes = gpu::availableMemory(devCUDA);
    if (freeBytes > need)
        calculateWeightsSingleView(i);
    else
        calculateWeightsSingleView_lowMem(i, freeBytes);
}

void weightsScheduler::calculateWeights(int i, int devCUDA)
{
    if (i >= numViews)
        return;
    gpu::setCurrentDevice(devCUDA, moduleSource, __LINE__);
    sizeWeightsToViews();
    calculateWeightsOnDevice(i, devCUDA);
}

void weightsScheduler::calculateWeightsAllViews(const std::vector<GPUrecord>& devices, progressReporter* progress)
{
    sizeWeightsToViews();
    // Reset before the threads start, so each call goes through all views again.
    nextView = 0;
    tarvane::runWorkerThreads(devices.size(),
                              [&](std::size_t g) { calculateWeightsWorker(devices[g].devCUDA, progress); });
}

void weightsScheduler::calculateWeightsWorker(int devCUDA, progressReporter* progress)
{
    // Set in the worker's own thread, as the current device is a per-thread setting in CUDA.
    gpu::setCurrentDevice(devCUDA, moduleSource, __LINE__);
    for (;;) {
        std::int64_t i;
        {
            // Only the claim is locked, so devices compute in parallel and a faster one takes more
            // views.
            std::lock_guard<std::mutex> lock(claimMutex);
            i = nextView++;
        }
        if (i >= numViews)
            return;
        calculateWeightsOnDevice(static_cast<int>(i), devCUDA);
        if (progress != nullptr)
            progress->advance(1.0, "view " + std::to_string(i) + " done", true);
    }
}

// May exceed numViews, since a worker stops only after claiming a number past the end: 5 views on
// 2 devices finish at 7.
std::int64_t weightsScheduler::claims() const
{
    std::lock_guard<std::mutex> lock(claimMutex);
    return nextView;
}
