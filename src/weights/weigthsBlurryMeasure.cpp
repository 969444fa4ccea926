#include "weights/weigthsBlurryMeasure.h"

#include <cmath>

#include "backend/commonCUDA.h"
#include "backend/deviceArray.h"
#include "backend/gpuRuntime.h"
#include "engine/convolutionTexture.h"
#include "weights/weigthsBlurryMeasure_kernels.h"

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

void contrastPlanes(float* planes, float* work, const float* in, std::int64_t W, std::int64_t H, std::int64_t P,
                    float anisotropyZ)
{
    contrastEntropyMap(planes, in, W, H, P);
    // A tile with nothing in it (all zero) has no defined entropy. Left as NaN, the smoothing would
    // spread it over the whole kernel support, and a NaN weight zeroes every view's contribution
    // at that voxel of the fused result. Such a tile is as flat as a tile can be: entropy 0.
    elementwiseOperationInPlace(planes, 0.0f, static_cast<std::uint64_t>(W * H * P), op_isnan);
    float sigma[3];
    int radius[3];
    contrastSmoothingKernel(anisotropyZ, sigma, radius);
    gaussianSmoothPlanes(planes, planes, work, static_cast<int>(W), static_cast<int>(H), static_cast<int>(P), sigma,
                         radius);
}

void contrastDepth(float* out, const float* planes, std::int64_t W, std::int64_t H, std::int64_t P, float anisotropyZ,
                   std::int64_t first, std::int64_t end)
{
    float sigma[3];
    int radius[3];
    contrastSmoothingKernel(anisotropyZ, sigma, radius);
    gaussianSmoothDepth(out, planes, static_cast<int>(W), static_cast<int>(H), static_cast<int>(P), sigma, radius,
                        static_cast<int>(first), static_cast<int>(end));
}

void computeContrastWeights(float* out, const float* in, const std::int64_t dims[3], int ndims, float anisotropyZ,
                            bool normalize, float power, float threshold)
{
    std::uint64_t n = 1;
    for (int d = 0; d < ndims; ++d)
        n *= static_cast<std::uint64_t>(dims[d]);
    const gpu::deviceArray<float> scratchArray(n, weightsSource, lineScratchAllocation);
    float* scratch = scratchArray.data();
    const std::int64_t W = dims[0];
    const std::int64_t H = ndims >= 2 ? dims[1] : 1;
    const std::int64_t P = ndims < 3 ? 1 : dims[2];
    contrastPlanes(scratch, out, in, W, H, P, anisotropyZ);
    contrastDepth(out, scratch, W, H, P, anisotropyZ, 0, P);

    if (normalize) {
        const float mn = reductionOperation(out, n, red_min);
        const float mx = reductionOperation(out, n, red_max);
        stretchContrastWeights(out, n, mn, mx, power, threshold);
    }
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

int contrastTileSize()
{
    return contrastWeights::tileSize;
}

bool contrastMeasurable(const std::int64_t extents[3])
{
    return extents[0] >= contrastWeights::tileSize && extents[1] >= contrastWeights::tileSize;
}
