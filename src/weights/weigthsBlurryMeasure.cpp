#include "weights/weigthsBlurryMeasure.h"

#include <cmath>

#include "backend/commonCUDA.h"
#include "backend/gpuRuntime.h"
#include "engine/convolutionTexture.h"
#include "weights/weigthsBlurryMeasure_kernels.h"
#include "weights/weigthsBlurryMeasure_cuda.h"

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

namespace {

const char* const weightsSource = "src/weigthsBlurryMeasure";

}  // namespace

void computeContrastWeights(float* out, const float* in, const std::int64_t dims[3], int ndims, float anisotropyZ,
                            bool normalize, float power, float threshold)
{
    std::uint64_t n = 1;
    for (int d = 0; d < ndims; ++d)
        n *= static_cast<std::uint64_t>(dims[d]);
    float* scratch = static_cast<float*>(gpu::deviceMalloc(n * sizeof(float), weightsSource, 97));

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
        stretchContrastWeights(out, n, mn, mx, power, threshold);
    }
    gpu::deviceFree(scratch, weightsSource, 173);
}

void stretchContrastWeights(float* w, std::uint64_t n, float mn, float mx, float power, float threshold)
{
    elementwiseOperationInPlace(w, mn, n, op_sub);
    elementwiseOperationInPlace(w, mx - mn, n, op_div);
    if (!(power == 1.0f))
        elementwiseOperationInPlace(w, power, n, op_power);
    if (threshold > 0.0f)
        elementwiseOperationInPlace(w, threshold, n, op_threshold);
}
