// Kernels of the contrast weights, run by both backends through the dispatch (dispatch.h; CUDA
// instantiations in weigthsBlurryMeasure.cu).
//
// A plane is cut into 8 x 8 tiles. Each whole tile is replaced by its orthonormal 2-D DCT-II,
// then every pixel of the tile by the Shannon entropy of the tile's normalised low-frequency
// coefficients. Pixels beyond the last whole tile take the value of the nearest tile.
#pragma once

#include <cmath>
#include <cstdint>

#include "backend/dispatch.h"

namespace contrastWeights {

constexpr int tileSize = 8;

// Orthonormal DCT-II basis: row u holds c(u) * cos((2x + 1) u pi / 16), c(0) = sqrt(1/8), c(u) = 1/2.
TARVANE_HOST_DEVICE inline float dctBasis(int u, int x)
{
    const float basis[64] = {
        3.535533906e-01f, 3.535533906e-01f, 3.535533906e-01f, 3.535533906e-01f,
        3.535533906e-01f, 3.535533906e-01f, 3.535533906e-01f, 3.535533906e-01f,
        4.903926402e-01f, 4.157348062e-01f, 2.777851165e-01f, 9.754516101e-02f,
        -9.754516101e-02f, -2.777851165e-01f, -4.157348062e-01f, -4.903926402e-01f,
        4.619397663e-01f, 1.913417162e-01f, -1.913417162e-01f, -4.619397663e-01f,
        -4.619397663e-01f, -1.913417162e-01f, 1.913417162e-01f, 4.619397663e-01f,
        4.157348062e-01f, -9.754516101e-02f, -4.903926402e-01f, -2.777851165e-01f,
        2.777851165e-01f, 4.903926402e-01f, 9.754516101e-02f, -4.157348062e-01f,
        3.535533906e-01f, -3.535533906e-01f, -3.535533906e-01f, 3.535533906e-01f,
        3.535533906e-01f, -3.535533906e-01f, -3.535533906e-01f, 3.535533906e-01f,
        2.777851165e-01f, -4.903926402e-01f, 9.754516101e-02f, 4.157348062e-01f,
        -4.157348062e-01f, -9.754516101e-02f, 4.903926402e-01f, -2.777851165e-01f,
        1.913417162e-01f, -4.619397663e-01f, 4.619397663e-01f, -1.913417162e-01f,
        -1.913417162e-01f, 4.619397663e-01f, -4.619397663e-01f, 1.913417162e-01f,
        9.754516101e-02f, -2.777851165e-01f, 4.157348062e-01f, -4.903926402e-01f,
        4.903926402e-01f, -4.157348062e-01f, 2.777851165e-01f, -9.754516101e-02f,
    };
    return basis[u * tileSize + x];
}

// 8-point DCT-II of in[0], in[stride], ... into out[0], out[outStride], ... Even/odd folding of the
// input first: besides halving the products it makes the AC coefficients of a constant (and the
// odd ones of a symmetric) input exactly 0, so flat tiles are measured as flat.
TARVANE_HOST_DEVICE inline void dct8(float* out, int outStride, const float* in, int stride)
{
    float s[4], d[4];
    for (int k = 0; k < 4; ++k) {
        s[k] = in[k * stride] + in[(7 - k) * stride];
        d[k] = in[k * stride] - in[(7 - k) * stride];
    }
    const float ss0 = s[0] + s[3], ss1 = s[1] + s[2];
    const float sd0 = s[0] - s[3], sd1 = s[1] - s[2];
    out[0] = dctBasis(0, 0) * ss0 + dctBasis(0, 1) * ss1;
    out[4 * outStride] = dctBasis(4, 0) * ss0 + dctBasis(4, 1) * ss1;
    out[2 * outStride] = dctBasis(2, 0) * sd0 + dctBasis(2, 1) * sd1;
    out[6 * outStride] = dctBasis(6, 0) * sd0 + dctBasis(6, 1) * sd1;
    for (int u = 1; u < 8; u += 2)
        out[u * outStride] =
            dctBasis(u, 0) * d[0] + dctBasis(u, 1) * d[1] + dctBasis(u, 2) * d[2] + dctBasis(u, 3) * d[3];
}

// 2-D DCT of the tile with origin (x0, y0) of a plane of width W, from src into dst (same layout).
// F(u, v) is stored at column u, row v of the tile; u is the frequency along x.
TARVANE_HOST_DEVICE inline void dctTile(float* dst, const float* src, std::int64_t W, std::int64_t x0,
                                        std::int64_t y0)
{
    float rows[tileSize * tileSize];  // rows[y * 8 + u]: transform along x of row y
    for (int y = 0; y < tileSize; ++y)
        dct8(rows + y * tileSize, 1, src + (y0 + y) * W + x0, 1);
    for (int u = 0; u < tileSize; ++u)
        dct8(dst + y0 * W + x0 + u, static_cast<int>(W), rows + u, tileSize);
}

// Shannon entropy of the DCT coefficients inside the radius r0 (in frequency index units, counted
// from 1) of the tile with origin (x0, y0), normalised by their L2 norm. Replaces the whole tile by
// the entropy. A tile without usable coefficients (all of them 0) gets NaN.
TARVANE_HOST_DEVICE inline void entropyTile(float* plane, std::int64_t W, std::int64_t x0, std::int64_t y0,
                                            float r0)
{
    float a[tileSize][tileSize];
    float sumSquares = 0.0f;
    for (int v = 0; v < tileSize; ++v) {
        const float* line = plane + (y0 + v) * W + x0;
        for (int u = 0; u < tileSize; ++u) {
            const float rho = sqrtf(static_cast<float>((u + 1) * (u + 1) + (v + 1) * (v + 1)));
            a[v][u] = rho <= r0 ? fabsf(line[u]) : 0.0f;
            sumSquares += powf(a[v][u], 2.0f);
        }
    }
    const float norm = sqrtf(sumSquares);
    float entropy = 0.0f;
    for (int v = 0; v < tileSize; ++v)
        for (int u = 0; u < tileSize; ++u) {
            // Each term in double, rounded to float; the terms are summed in float.
            const double p = static_cast<double>(a[v][u] / norm);
            entropy += static_cast<float>(p * log2(p + 1e-7));
        }
    entropy = -entropy;
    for (int v = 0; v < tileSize; ++v) {
        float* line = plane + (y0 + v) * W + x0;
        for (int u = 0; u < tileSize; ++u)
            line[u] = entropy;
    }
}

// Value of pixel (x, y) outside the whole tiles of a plane with tilesX x tilesY whole tiles: the
// value of the nearest tile. tilesX and tilesY are at least 1.
TARVANE_HOST_DEVICE inline float nearestTileValue(const float* plane, std::int64_t W, std::int64_t x,
                                                  std::int64_t y, std::int64_t tilesX, std::int64_t tilesY)
{
    std::int64_t tx = x / tileSize;
    std::int64_t ty = y / tileSize;
    if (tx >= tilesX)
        tx = tilesX - 1;
    if (ty >= tilesY)
        ty = tilesY - 1;
    return plane[ty * tileSize * W + tx * tileSize];
}

// The DCT of one whole tile of a plane, then its entropy, from in into scratch (same layout);
// index t runs over the tiles of all planes, tilesX x tilesY per plane, x fastest.
struct tileEntropyKernel {
    float* scratch;
    const float* in;
    std::int64_t W, H, tilesX, tilesY;
    float r0;
    // Each index is a whole tile's work: the host hands them out a few at a time.
    static constexpr std::uint64_t hostChunk = 16;

    TARVANE_HOST_DEVICE void operator()(std::uint64_t t) const
    {
        const std::int64_t tilesPerPlane = tilesX * tilesY;
        const std::int64_t index = static_cast<std::int64_t>(t);
        const std::int64_t plane = index / tilesPerPlane * W * H;
        const std::int64_t tile = index % tilesPerPlane;
        const std::int64_t x0 = (tile % tilesX) * tileSize;
        const std::int64_t y0 = (tile / tilesX) * tileSize;
        dctTile(scratch + plane, in + plane, W, x0, y0);
        entropyTile(scratch + plane, W, x0, y0, r0);
    }
};

// The pixels of a plane outside its whole tiles take the value of the nearest tile: index i runs
// over those pixels of all planes, per plane first the band right of the tiles (rows above
// coveredY), then the band below them (whole rows). They only read tile origins, which the tile
// kernel has finished.
struct borderFromNearestTileKernel {
    float* scratch;
    std::int64_t W, H, tilesX, tilesY;

    TARVANE_HOST_DEVICE std::int64_t coveredX() const { return tilesX * tileSize; }
    TARVANE_HOST_DEVICE std::int64_t coveredY() const { return tilesY * tileSize; }
    TARVANE_HOST_DEVICE std::int64_t rightBand() const { return coveredY() * (W - coveredX()); }
    std::uint64_t pixels(std::int64_t planes) const
    {
        return static_cast<std::uint64_t>(planes * (rightBand() + (H - coveredY()) * W));
    }

    TARVANE_HOST_DEVICE void operator()(std::uint64_t i) const
    {
        const std::int64_t perPlane = rightBand() + (H - coveredY()) * W;
        const std::int64_t index = static_cast<std::int64_t>(i);
        float* plane = scratch + index / perPlane * W * H;
        const std::int64_t r = index % perPlane;
        std::int64_t x, y;
        if (r < rightBand()) {
            y = r / (W - coveredX());
            x = coveredX() + r % (W - coveredX());
        } else {
            y = coveredY() + (r - rightBand()) / W;
            x = (r - rightBand()) % W;
        }
        plane[y * W + x] = nearestTileValue(plane, W, x, y, tilesX, tilesY);
    }
};

}  // namespace contrastWeights
