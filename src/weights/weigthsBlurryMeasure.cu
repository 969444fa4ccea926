// CUDA kernels of the contrast weights: one launch per plane and stage, one thread per tile.
#include <cuda_runtime.h>

#include "backend/gpuRuntime.h"
#include "weights/weigthsBlurryMeasure.h"
#include "weights/weigthsBlurryMeasure_cuda.h"
#include "weights/weigthsBlurryMeasure_kernels.h"

namespace {

const char* const weightsSource = "src/weigthsBlurryMeasure";

// Each thread block covers 4 x 2 tiles (a 32 x 16 pixel area); partial areas at the plane's end are
// still launched so that every whole tile is transformed.
constexpr int tilesPerBlockX = 4;
constexpr int tilesPerBlockY = 2;

__global__ void CUDAkernel2DCT(float* dst, const float* src, std::int64_t W, std::int64_t tilesX,
                               std::int64_t tilesY)
{
    const std::int64_t tx = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    const std::int64_t ty = static_cast<std::int64_t>(blockIdx.y) * blockDim.y + threadIdx.y;
    if (tx >= tilesX || ty >= tilesY)
        return;
    contrastWeights::dctTile(dst, src, W, tx * contrastWeights::tileSize, ty * contrastWeights::tileSize);
}

__global__ void CUDAkernelDCTShannonEntropyFloat(float* plane, std::int64_t W, float r0, std::int64_t tilesX,
                                                 std::int64_t tilesY)
{
    const std::int64_t tx = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    const std::int64_t ty = static_cast<std::int64_t>(blockIdx.y) * blockDim.y + threadIdx.y;
    if (tx >= tilesX || ty >= tilesY)
        return;
    contrastWeights::entropyTile(plane, W, tx * contrastWeights::tileSize, ty * contrastWeights::tileSize, r0);
}

__global__ void fillBorderFromNearestTileKernel(float* plane, std::int64_t W, std::int64_t H, std::int64_t tilesX,
                                                std::int64_t tilesY)
{
    const std::int64_t x = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    const std::int64_t y = static_cast<std::int64_t>(blockIdx.y) * blockDim.y + threadIdx.y;
    if (x >= W || y >= H)
        return;
    if (x < tilesX * contrastWeights::tileSize && y < tilesY * contrastWeights::tileSize)
        return;
    plane[y * W + x] = contrastWeights::nearestTileValue(plane, W, x, y, tilesX, tilesY);
}

}  // namespace

void contrastEntropyMapCUDA(float* scratch, const float* in, std::int64_t W, std::int64_t H, std::int64_t P)
{
    const std::int64_t planeSize = W * H;
    const std::int64_t tilesX = W / contrastWeights::tileSize;
    const std::int64_t tilesY = H / contrastWeights::tileSize;
    if (tilesX == 0 || tilesY == 0) {
        gpu::deviceMemsetZero(scratch, static_cast<std::size_t>(planeSize * P) * sizeof(float), weightsSource, 110);
        return;
    }
    const dim3 tileBlock(tilesPerBlockX, tilesPerBlockY, 1);
    const dim3 tileGrid(static_cast<unsigned>((tilesX + tilesPerBlockX - 1) / tilesPerBlockX),
                        static_cast<unsigned>((tilesY + tilesPerBlockY - 1) / tilesPerBlockY), 1);
    for (std::int64_t p = 0; p < P; ++p) {
        CUDAkernel2DCT<<<tileGrid, tileBlock>>>(scratch + p * planeSize, in + p * planeSize, W, tilesX, tilesY);
        gpu::checkCuda(cudaPeekAtLastError(), weightsSource, 117);
    }
    for (std::int64_t p = 0; p < P; ++p) {
        CUDAkernelDCTShannonEntropyFloat<<<tileGrid, tileBlock>>>(scratch + p * planeSize, W, contrastEntropyRadius,
                                                                  tilesX, tilesY);
        gpu::checkCuda(cudaPeekAtLastError(), weightsSource, 133);
    }
    if (tilesX * contrastWeights::tileSize == W && tilesY * contrastWeights::tileSize == H)
        return;
    const dim3 pixelBlock(16, 16, 1);
    const dim3 pixelGrid(static_cast<unsigned>((W + 15) / 16), static_cast<unsigned>((H + 15) / 16), 1);
    for (std::int64_t p = 0; p < P; ++p) {
        fillBorderFromNearestTileKernel<<<pixelGrid, pixelBlock>>>(scratch + p * planeSize, W, H, tilesX, tilesY);
        gpu::checkCuda(cudaPeekAtLastError(), weightsSource, 133);
    }
}
