// Independent double-precision reference of the contrast measure: direct DCT-II sums and entropy.
#pragma once

#include <cmath>
#include <cstdint>
#include <algorithm>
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

namespace weightsReference {

// Separable Gaussian smoothing in double with edge clamping, taps exp(-k^2 / 2 sigma^2) / (sigma sqrt(2 pi))
// for |k| <= radius, not renormalised.
inline std::vector<double> gaussianSmooth(const std::vector<double>& volume, const std::int64_t dims[3],
                                          const float sigma[3], const int radius[3])
{
    std::vector<double> current = volume, next(volume.size());
    const std::int64_t stride[3] = {1, dims[0], dims[0] * dims[1]};
    for (int axis = 0; axis < 3; ++axis) {
        const double s = sigma[axis];
        const int R = radius[axis];
        std::vector<double> taps(2 * R + 1);
        for (int k = -R; k <= R; ++k)
            taps[k + R] = std::exp(-0.5 * k * k / (s * s)) / (s * std::sqrt(2.0 * std::acos(-1.0)));
        for (std::int64_t z = 0; z < dims[2]; ++z)
            for (std::int64_t y = 0; y < dims[1]; ++y)
                for (std::int64_t x = 0; x < dims[0]; ++x) {
                    const std::int64_t pos[3] = {x, y, z};
                    const std::int64_t base = x + dims[0] * (y + dims[1] * z) - pos[axis] * stride[axis];
                    double sum = 0.0;
                    for (int k = -R; k <= R; ++k) {
                        const std::int64_t q = std::min(std::max<std::int64_t>(pos[axis] + k, 0), dims[axis] - 1);
                        sum += taps[k + R] * current[base + q * stride[axis]];
                    }
                    next[x + dims[0] * (y + dims[1] * z)] = sum;
                }
        current.swap(next);
    }
    return current;
}

// Contrast weights of a volume: entropy map (empty tiles counted as 0), smoothing with sigma
// (7.5, 7.5, 7.5 / anisotropyZ) and radius ceil(5 sigma), stretch to 0 ... 1, power 3, floor.
inline std::vector<double> contrastWeights(const std::vector<float>& volume, const std::int64_t dims[3],
                                           float anisotropyZ, float threshold)
{
    std::vector<double> map = entropyMap(volume, dims[0], dims[1], dims[2]);
    for (double& v : map)
        if (std::isnan(v))
            v = 0.0;
    const float sigma[3] = {7.5f, 7.5f, 7.5f / anisotropyZ};
    const int radius[3] = {static_cast<int>(std::ceil(5.0f * sigma[0])), static_cast<int>(std::ceil(5.0f * sigma[1])),
                           static_cast<int>(std::ceil(5.0f * sigma[2]))};
    std::vector<double> w = gaussianSmooth(map, dims, sigma, radius);
    double mn = w[0], mx = w[0];
    for (double v : w) {
        mn = std::min(mn, v);
        mx = std::max(mx, v);
    }
    for (double& v : w)
        v = std::max(std::pow((v - mn) / (mx - mn), 3.0), static_cast<double>(threshold));
    return w;
}

}  // namespace weightsReference
