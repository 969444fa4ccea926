#include "weights/weigthsBlurryMeasure.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "backend/commonCUDA.h"
#include "backend/gpuRuntime.h"
#include "pipeline/multiGPUblockController.h"
#include "engine/convolutionTexture.h"
#include "backend/standardCUDAfunctions.h"
#include "weights/weigthsBlurryMeasure_kernels.h"

namespace {

float processWeightThreshold = 0.0f;

}  // namespace

void setWeightThreshold(float threshold)
{
    processWeightThreshold = threshold;
}

float getWeightThreshold()
{
    return processWeightThreshold;
}

void contrastSmoothingKernel(float anisotropyZ, float sigma[3], int radius[3])
{
    sigma[0] = 7.5f;
    sigma[1] = 7.5f;
    sigma[2] = 7.5f / anisotropyZ;
    for (int d = 0; d < 3; ++d)
        radius[d] = static_cast<int>(std::ceil(5.0f * sigma[d]));
}

namespace {

// Source path printed in fatal runtime error lines of this module, and the lines of the calls
// that the failures stand for.
const char* const weightsSource = "src/weigthsBlurryMeasure";
enum sourceLine : int {
    lineScratchAllocation = 97,
    lineFlatPlanesClear = 110,
    lineTileLaunch = 117,
    lineBorderLaunch = 133,
    lineScratchRelease = 173,
};

}  // namespace

void contrastEntropyMap(float* scratch, const float* in, std::int64_t W, std::int64_t H, std::int64_t P)
{
    using namespace contrastWeights;
    const std::int64_t tilesX = W / tileSize;
    const std::int64_t tilesY = H / tileSize;
    if (tilesX == 0 || tilesY == 0) {
        gpu::deviceMemsetZero(scratch, static_cast<std::size_t>(W * H * P) * sizeof(float), weightsSource,
                              lineFlatPlanesClear);
        return;
    }
    gpu::forEach(static_cast<std::uint64_t>(tilesX * tilesY * P),
                 tileEntropyKernel{scratch, in, W, H, tilesX, tilesY, contrastEntropyRadius},
                 {weightsSource, lineTileLaunch});
    const borderFromNearestTileKernel border{scratch, W, H, tilesX, tilesY};
    gpu::forEach(border.pixels(P), border, {weightsSource, lineBorderLaunch});
}

void computeContrastWeights(float* out, const float* in, const std::int64_t dims[3], int ndims, float anisotropyZ,
                            bool normalize, float power, float threshold)
{
    std::uint64_t n = 1;
    for (int d = 0; d < ndims; ++d)
        n *= static_cast<std::uint64_t>(dims[d]);
    float* scratch = static_cast<float*>(gpu::deviceMalloc(n * sizeof(float), weightsSource, lineScratchAllocation));
    const std::int64_t W = dims[0];
    const std::int64_t H = ndims >= 2 ? dims[1] : 1;
    const std::int64_t P = ndims < 3 ? 1 : dims[2];
    contrastEntropyMap(scratch, in, W, H, P);
    // A tile with nothing in it (all zero) has no defined entropy. Left as NaN, the smoothing would
    // spread it over the whole kernel support, and a NaN weight zeroes every view's contribution
    // at that voxel of the fused result. Such a tile is as flat as a tile can be: entropy 0.
    elementwiseOperationInPlace(scratch, 0.0f, n, op_isnan);

    float sigma[3];
    int radius[3];
    contrastSmoothingKernel(anisotropyZ, sigma, radius);
    gaussianSmooth3D(scratch, out, static_cast<int>(W), static_cast<int>(H), static_cast<int>(P), sigma, radius);

    if (normalize) {
        const float mn = reductionOperation(out, n, red_min);
        const float mx = reductionOperation(out, n, red_max);
        elementwiseOperationInPlace(out, mn, n, op_sub);
        elementwiseOperationInPlace(out, mx - mn, n, op_div);
        if (!(power == 1.0f))
            elementwiseOperationInPlace(out, power, n, op_power);
        if (threshold > 0.0f)
            elementwiseOperationInPlace(out, threshold, n, op_threshold);
    }
    gpu::deviceFree(scratch, weightsSource, lineScratchRelease);
}

// ---------------------------------------------------------------------------------------------
// Controller members: weights of the views held in full_img, into full_weights.

namespace {

// Device memory kept free beside the weights' working arrays.
constexpr std::uint64_t weightsReserveBytes = 104857600;

// Stretches weights to 0 ... 1 by their range, raises them to weightPower and floors them at the
// threshold, on the host. The maximum starts where the device reduction starts (the smallest
// positive float), so both paths give the same weights for flat views too instead of 0 / 0.
void stretchWeightsOnHost(float* w, std::uint64_t n, float threshold)
{
    float mn = FLT_MAX, mx = 1.1754944e-38f;
#pragma omp parallel
    {
        float localMin = FLT_MAX, localMax = 1.1754944e-38f;
#pragma omp for schedule(static)
        for (std::int64_t k = 0; k < static_cast<std::int64_t>(n); ++k) {
            if (w[k] < localMin)
                localMin = w[k];
            if (w[k] > localMax)
                localMax = w[k];
        }
#pragma omp critical
        {
            if (localMin < mn)
                mn = localMin;
            if (localMax > mx)
                mx = localMax;
        }
    }
    const float range = mx - mn;
    gpu::parallelFor(n, [=](std::uint64_t k) {
        float v = powf((w[k] - mn) / range, weightPower);
        if (threshold >= v)
            v = threshold;
        w[k] = v;
    });
}

}  // namespace

void multiGPUblockController::calculateWeightsSingleView(int i, float anisotropyZ)
{
    full_img.allocateDevice(i, full_img.numBytes(i));
    full_img.copyHostToDevice(i);
    if (static_cast<std::size_t>(i) >= full_weights.hostVec.size() || full_weights.hostVec[i] == nullptr)
        full_weights.allocateHost(i, full_img.numElements(i));
    full_weights.allocateDevice(i, full_img.numBytes(i));
    const viewDims& d = full_img.dimsVec[i];
    computeContrastWeights(full_weights.deviceVec[i], full_img.deviceVec[i], d.dims, d.ndims, anisotropyZ, true,
                           weightPower, getWeightThreshold());
    full_weights.copyDeviceToHost(i);
    full_img.deallocateDevice(i);
    full_weights.deallocateDevice(i);
}

void multiGPUblockController::calculateWeightsSingleView_lowMem(int i, float anisotropyZ, std::uint64_t freeBytes)
{
    if (static_cast<std::size_t>(i) >= full_weights.hostVec.size() || full_weights.hostVec[i] == nullptr)
        full_weights.allocateHost(i, full_img.numElements(i));
    const viewDims& d = full_img.dimsVec[i];
    const int a = d.ndims - 1;  // slabs along the last used axis
    std::uint64_t Q = 1;
    for (int k = 0; k < a; ++k)
        Q *= static_cast<std::uint64_t>(d.dims[k]);
    const std::int64_t Z = d.dims[a];

    const std::uint64_t maxPlanes = freeBytes > weightsReserveBytes ? (freeBytes - weightsReserveBytes) / (12 * Q) : 0;
    // The z radius of the smoothing: every stored plane sees its whole neighbourhood.
    const std::int64_t halo = static_cast<std::int64_t>(std::ceil(37.5 / static_cast<double>(anisotropyZ)));
    const std::int64_t chunk = static_cast<std::int64_t>(maxPlanes) - 2 * halo;
    if (chunk < 1) {
        std::cout << "ERROR: multiGPUblockController_lowMem::calculateWeightsSingleView: not enough memory to "
                     "calculate DCT even with blocks"
                  << std::endl;
        std::exit(3);
    }
    const std::int64_t planesPerSlab = std::min(Z, chunk);
    // No slab is longer than the view, whatever the memory would allow.
    const std::uint64_t bufferPlanes = std::min<std::uint64_t>(maxPlanes, static_cast<std::uint64_t>(Z));
    float* out = allocateDeviceArray(bufferPlanes * Q);
    float* in = allocateDeviceArray(bufferPlanes * Q);

    const float* image = full_img.hostVec[i];
    float* weights = full_weights.hostVec[i];
    for (std::int64_t g = 0; g < Z;) {
        const std::int64_t pre = std::min(g, halo);
        const std::int64_t lower = g - pre;
        const std::int64_t end = std::min(Z, g + planesPerSlab + halo - pre);
        const std::int64_t upper = std::min(end - 1 + halo, Z - 1);
        std::int64_t slabDims[3] = {d.dims[0], d.dims[1], d.dims[2]};
        slabDims[a] = upper - lower + 1;
        copyArrayHostToDevice(image + lower * Q, in, static_cast<std::uint64_t>(slabDims[a]) * Q);
        computeContrastWeights(out, in, slabDims, d.ndims, anisotropyZ, false, 1.0f, 0.0f);
        copyArrayDeviceToHost(weights + g * Q, out + pre * Q, static_cast<std::uint64_t>(end - g) * Q);
        g = end;
    }
    freeDeviceArray(out);
    freeDeviceArray(in);

    stretchWeightsOnHost(weights, full_img.numElements(i), getWeightThreshold());
}

void multiGPUblockController::sizeWeightsToViews()
{
    const std::size_t n = static_cast<std::size_t>(std::max(numViews, 0));
    full_weights.hostVec.resize(n, nullptr);
    full_weights.deviceVec.resize(n, nullptr);
    full_weights.dimsVec.resize(n);
}

void multiGPUblockController::calculateWeightsOnDevice(int i, int devCUDA)
{
    full_weights.setDims(i, full_img.dimsVec[i]);
    const std::uint64_t need = 3 * full_img.numBytes(i) + weightsReserveBytes;
    const std::uint64_t freeBytes = getAvailableMemDeviceCUDA(devCUDA);
    if (freeBytes > need)
        calculateWeightsSingleView(i, anisotropyZ);
    else
        calculateWeightsSingleView_lowMem(i, anisotropyZ, freeBytes);
}

void multiGPUblockController::calculateWeights(int i, int devCUDA)
{
    if (i >= numViews)
        return;
    setDeviceCUDA(devCUDA);
    sizeWeightsToViews();
    calculateWeightsOnDevice(i, devCUDA);
}

void multiGPUblockController::calculateWeightsAllViews()
{
    sizeWeightsToViews();
    offsetBlockPartition = 0;
    std::vector<std::thread> workers;
    for (std::size_t g = 0; g < GPUinfo.size(); ++g)
        workers.emplace_back(&multiGPUblockController::calculateWeightsWorker, this, g);
    for (std::thread& worker : workers)
        worker.join();
}

void multiGPUblockController::calculateWeightsWorker(std::size_t g)
{
    const int devCUDA = GPUinfo[g].devCUDA;
    setDeviceCUDA(devCUDA);
    for (;;) {
        int i;
        {
            std::lock_guard<std::mutex> lock(partitionMutex);
            i = static_cast<int>(offsetBlockPartition);
            ++offsetBlockPartition;
        }
        if (i >= numViews)
            return;
        calculateWeightsOnDevice(i, devCUDA);
    }
}
