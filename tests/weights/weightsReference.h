// Independent double-precision reference of the contrast measure: direct DCT-II sums and entropy.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace weightsReference {

// Entropy of the 8 x 8 tile with origin (x0, y0) of a plane of width W.
inline double tileEntropy(const float* plane, std::int64_t W, std::int64_t x0, std::int64_t y0)
{
    const double pi = std::acos(-1.0);
    double a[8][8];
    double sumSquares = 0.0;
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) {
            const double cu = u == 0 ? std::sqrt(0.125) : 0.5;
            const double cv = v == 0 ? std::sqrt(0.125) : 0.5;
            double F = 0.0;
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x)
                    F += plane[(y0 + y) * W + x0 + x] * std::cos((2 * x + 1) * u * pi / 16) *
                         std::cos((2 * y + 1) * v * pi / 16);
            a[v][u] = (u + 1) * (u + 1) + (v + 1) * (v + 1) <= 36 ? std::fabs(cu * cv * F) : 0.0;
            sumSquares += a[v][u] * a[v][u];
        }
    const double norm = std::sqrt(sumSquares);
    double entropy = 0.0;
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) {
            const double p = a[v][u] / norm;
            entropy -= p * std::log2(p + 1e-7);
        }
    return entropy;
}

// Entropy map of a volume W x H x P: whole tiles get their entropy, pixels beyond them the value of
// the nearest whole tile.
inline std::vector<double> entropyMap(const std::vector<float>& volume, std::int64_t W, std::int64_t H,
                                      std::int64_t P)
{
    std::vector<double> map(volume.size());
    const std::int64_t tilesX = W / 8, tilesY = H / 8;
    for (std::int64_t p = 0; p < P; ++p) {
        const float* plane = volume.data() + p * W * H;
        std::vector<double> tiles(tilesX * tilesY);
        for (std::int64_t ty = 0; ty < tilesY; ++ty)
            for (std::int64_t tx = 0; tx < tilesX; ++tx)
                tiles[ty * tilesX + tx] = tileEntropy(plane, W, tx * 8, ty * 8);
        for (std::int64_t y = 0; y < H; ++y)
            for (std::int64_t x = 0; x < W; ++x) {
                const std::int64_t tx = std::min(x / 8, tilesX - 1), ty = std::min(y / 8, tilesY - 1);
                map[(p * H + y) * W + x] = tiles[ty * tilesX + tx];
            }
    }
    return map;
}

}  // namespace weightsReference
