#include "weigthsBlurryMeasure.h"

#include <cmath>

#include "gpuRuntime.h"
#include "weigthsBlurryMeasure_kernels.h"
#include "weigthsBlurryMeasure_cuda.h"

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

void contrastEntropyMap(float* scratch, const float* in, std::int64_t W, std::int64_t H, std::int64_t P)
{
    using namespace contrastWeights;
#if defined(TARVANE_HAVE_CUDA)
    if (gpu::currentBackend() == gpu::backendKind::cuda) {
        contrastEntropyMapCUDA(scratch, in, W, H, P);
        return;
    }
#endif
    const std::int64_t planeSize = W * H;
    const std::int64_t tilesX = W / tileSize;
    const std::int64_t tilesY = H / tileSize;
    if (tilesX == 0 || tilesY == 0) {
        gpu::parallelFor(static_cast<std::uint64_t>(planeSize * P), [=](std::uint64_t i) { scratch[i] = 0.0f; });
        return;
    }
    const std::int64_t tilesPerPlane = tilesX * tilesY;
    gpu::parallelFor(static_cast<std::uint64_t>(tilesPerPlane * P), [=](std::uint64_t t) {
        const std::int64_t index = static_cast<std::int64_t>(t);
        const std::int64_t p = index / tilesPerPlane;
        const std::int64_t tile = index % tilesPerPlane;
        const std::int64_t x0 = (tile % tilesX) * tileSize;
        const std::int64_t y0 = (tile / tilesX) * tileSize;
        dctTile(scratch + p * planeSize, in + p * planeSize, W, x0, y0);
        entropyTile(scratch + p * planeSize, W, x0, y0, contrastEntropyRadius);
    });
    const std::int64_t coveredX = tilesX * tileSize;
    const std::int64_t coveredY = tilesY * tileSize;
    if (coveredX == W && coveredY == H)
        return;
    // Border pixels only read tile origins, which the loop above has finished.
    gpu::parallelFor(static_cast<std::uint64_t>(H * P), [=](std::uint64_t r) {
        const std::int64_t row = static_cast<std::int64_t>(r);
        const std::int64_t y = row % H;
        float* plane = scratch + (row / H) * planeSize;
        const std::int64_t firstX = y < coveredY ? coveredX : 0;
        for (std::int64_t x = firstX; x < W; ++x)
            plane[y * W + x] = nearestTileValue(plane, W, x, y, tilesX, tilesY);
    });
}
