#include "warp/affineTransform.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "backend/error.h"
#include "backend/workerThreads.h"
#include "vxs_imageIO.h"

namespace {

// Row-major 4x4 product, each entry summed in single precision with k ascending.
void matMul4(const float X[16], const float Y[16], float out[16])
{
    float r[16];
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) {
            float s = 0.0f;
            for (int k = 0; k < 4; k++)
                s += X[4 * i + k] * Y[4 * k + j];
            r[4 * i + j] = s;
        }
    std::memcpy(out, r, sizeof(r));
}

void transpose4(const float X[16], float out[16])
{
    float r[16];
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            r[4 * j + i] = X[4 * i + j];
    std::memcpy(out, r, sizeof(r));
}

// Exchanges the first two coordinates.
constexpr float kSwapXY[16] = {0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Identity with the translation v in its last row (row-vector form).
void rowTranslation(const float v[3], float out[16])
{
    for (int k = 0; k < 16; k++)
        out[k] = (k % 5 == 0) ? 1.0f : 0.0f;
    out[12] = v[0];
    out[13] = v[1];
    out[14] = v[2];
}

// The matrix as printMatrix4x4 prints it, without the last end of line.
std::string matrixText(const float M[16])
{
    std::string text;
    for (int i = 0; i < 4; i++) {
        char line[160];
        std::snprintf(line, sizeof line, "%.6f\t%.6f\t%.6f\t%.6f", M[i], M[i + 4], M[i + 8], M[i + 12]);
        text += (i > 0 ? "\n" : "") + std::string(line);
    }
    return text;
}

[[noreturn]] void refuseMatrix(const char* line, const float M[16])
{
    throw tarvane::error(tarvane::status::unusableInput, std::string(line) + "\n" + matrixText(M));
}

[[noreturn]] void refuseNonAffine(const float M[16])
{
    refuseMatrix("ERROR: affine_3d_inverse: trying to calculate inverse of a non-affine matrix", M);
}

inline std::int64_t clampIndex(std::int64_t i, std::int64_t n)
{
    return i < 0 ? 0 : (i >= n ? n - 1 : i);
}

// True when s lies so far outside 0 .. n - 1 (or is not a number) that no tap of either
// kernel reaches the volume. Such positions are handled without converting s to an
// integer, which would be undefined for huge or NaN values.
inline bool farOutside(float s, std::int64_t n)
{
    return !(s > -3.0f && s < static_cast<float>(n) + 2.0f);
}

// Moves a far-outside position to a place whose taps all clamp to the same edge voxel
// (integer position, so the kernel weights are exactly 0/1).
inline float pullToEdge(float s, std::int64_t n)
{
    return (s > 0.0f) ? static_cast<float>(n) + 2.0f : -3.0f;
}

// Splits a position into its integer cell and fraction per axis. Returns false when, with
// zeros outside, the position lies so far out that nothing is read.
template <bool zeroOutside>
bool cellOf(float sx, float sy, float sz, const std::int64_t dims[3], std::int64_t i[3], float f[3])
{
    float s[3] = {sx, sy, sz};
    for (int a = 0; a < 3; a++) {
        if (farOutside(s[a], dims[a])) {
            if (zeroOutside)
                return false;
            s[a] = pullToEdge(s[a], dims[a]);
        }
        const float fl = std::floor(s[a]);
        i[a] = static_cast<std::int64_t>(fl);
        f[a] = s[a] - fl;
    }
    return true;
}

inline void catmullRomWeights(float t, float w[4])
{
    const float t2 = t * t;
    const float t3 = t2 * t;
    const float h2 = t2 * 0.5f;
    const float h3 = t3 * 0.5f;
    const float ht = t * 0.5f;
    w[0] = t2 - ht - h3;
    w[1] = 3.0f * h3 - 5.0f * h2 + 1.0f;
    w[2] = -3.0f * h3 + 4.0f * h2 + ht;
    w[3] = h3 - h2;
}

inline void linearWeights(float t, float w[2])
{
    w[0] = 1.0f - t;
    w[1] = t;
}

// Separable interpolation over taps x taps x taps voxels starting at cell index + first,
// summed over x within y within z. Taps outside the source (src.dims) are left out
// (zeroOutside) or read the nearest edge voxel; every other tap lies inside the region held.
template <int taps, int first, void (*weights)(float, float*), bool zeroOutside>
float interpolate(float sx, float sy, float sz, const warpSource& src)
{
    const std::int64_t nx = src.dims[0], ny = src.dims[1], nz = src.dims[2];
    std::int64_t i[3];
    float f[3];
    if (!cellOf<zeroOutside>(sx, sy, sz, src.dims, i, f))
        return 0.0f;
    const std::int64_t x0 = i[0] + first, y0 = i[1] + first, z0 = i[2] + first;
    float wx[taps], wy[taps], wz[taps];
    weights(f[0], wx);
    weights(f[1], wy);
    weights(f[2], wz);

    const std::int64_t ex = src.extents[0], ey = src.extents[1];
    float sum = 0.0f;
    if (x0 >= 0 && y0 >= 0 && z0 >= 0 && x0 + taps <= nx && y0 + taps <= ny && z0 + taps <= nz) {
        // Every tap inside: no index checks, same summation order as below.
        const float* base = src.voxel(x0, y0, z0);
        for (int l = 0; l < taps; l++)
            for (int k = 0; k < taps; k++) {
                const float* row = base + ex * (k + ey * l);
                for (int j = 0; j < taps; j++)
                    sum += row[j] * wx[j] * wy[k] * wz[l];
            }
        return sum;
    }
    for (int l = 0; l < taps; l++) {
        std::int64_t z = z0 + l;
        if (zeroOutside) { if (z < 0 || z >= nz) continue; } else z = clampIndex(z, nz);
        for (int k = 0; k < taps; k++) {
            std::int64_t y = y0 + k;
            if (zeroOutside) { if (y < 0 || y >= ny) continue; } else y = clampIndex(y, ny);
            for (int j = 0; j < taps; j++) {
                std::int64_t x = x0 + j;
                if (zeroOutside) { if (x < 0 || x >= nx) continue; } else x = clampIndex(x, nx);
                sum += *src.voxel(x, y, z) * wx[j] * wy[k] * wz[l];
            }
        }
    }
    return sum;
}

template <bool zeroOutside>
float trilinear(float sx, float sy, float sz, const std::int64_t dims[3], const float* vol)
{
    return interpolate<2, 0, linearWeights, zeroOutside>(sx, sy, sz, warpSource::whole(vol, dims));
}

template <bool zeroOutside>
float cubic(float sx, float sy, float sz, const std::int64_t dims[3], const float* vol)
{
    return interpolate<4, -1, catmullRomWeights, zeroOutside>(sx, sy, sz, warpSource::whole(vol, dims));
}

// Four neighbouring output voxels whose taps all lie inside: the four sums run interleaved,
// each in the same order as interpolate(), so the results are identical while the additions
// of one voxel no longer wait on each other. Returns false (nothing written) otherwise.
template <int taps, int first, void (*weights)(float, float*)>
bool interpolateInside4(const float s[4][3], const warpSource& src, float out[4])
{
    const std::int64_t* dims = src.dims;
    const std::int64_t nx = dims[0], ny = dims[1], nz = dims[2];
    const float* base[4];
    float w[4][3][taps];
    for (int v = 0; v < 4; v++) {
        std::int64_t i[3];
        for (int a = 0; a < 3; a++) {
            if (farOutside(s[v][a], dims[a]))
                return false;
            const float fl = std::floor(s[v][a]);
            i[a] = static_cast<std::int64_t>(fl) + first;
            weights(s[v][a] - fl, w[v][a]);
        }
        if (i[0] < 0 || i[1] < 0 || i[2] < 0 || i[0] + taps > nx || i[1] + taps > ny || i[2] + taps > nz)
            return false;
        base[v] = src.voxel(i[0], i[1], i[2]);
    }
    float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int l = 0; l < taps; l++)
        for (int k = 0; k < taps; k++) {
            const std::int64_t row = src.extents[0] * (k + src.extents[1] * l);
            for (int j = 0; j < taps; j++)
                for (int v = 0; v < 4; v++)
                    sum[v] += base[v][row + j] * w[v][0][j] * w[v][1][k] * w[v][2][l];
        }
    for (int v = 0; v < 4; v++)
        out[v] = sum[v];
    return true;
}

// Source position of output voxel (x, yc + h_y, zc + h_z) through F, whose translation is taken
// about the frame centre h. Monotone in x, y and z separately (every step rounds monotonically),
// so over a box of output voxels its extremes lie at the box's corners.
inline void sourcePosition(const affineWarpMap& map, const float h[3], std::int64_t x, float yc, float zc, float s[3])
{
    const auto& F = map.F;
    const float xc = static_cast<float>(x) - h[0];
    for (int r = 0; r < 3; r++)
        s[r] = (((F[r][3] + h[r]) + zc * F[r][2]) + yc * F[r][1]) + xc * F[r][0];
}

inline void frameCentre(const std::int64_t outDims[3], float h[3])
{
    for (int d = 0; d < 3; d++)
        h[d] = static_cast<float>(outDims[d]) * 0.5f;
}

// Output planes z0 + t, z0 + t + n, ... below z1 into dst, which holds the planes from z0 on.
template <int taps, int first, void (*weights)(float, float*), bool zeroOutside>
void warpPlanes(int t, int n, const warpSource& src, float* dst, const std::int64_t outDims[3], std::int64_t z0,
                std::int64_t z1, const affineWarpMap& map)
{
    const std::int64_t W = outDims[0], H = outDims[1];
    float h[3];
    frameCentre(outDims, h);
    for (std::int64_t z = z0 + t; z < z1; z += n) {
        const float zc = static_cast<float>(z) - h[2];
        for (std::int64_t y = 0; y < H; y++) {
            const float yc = static_cast<float>(y) - h[1];
            float* out = dst + W * (y + H * (z - z0));
            std::int64_t x = 0;
            // Batching pays off for the 64-tap kernel only; the 8-tap one is faster voxel by voxel.
            for (; taps == 4 && x + 4 <= W; x += 4) {
                float s[4][3];
                for (int v = 0; v < 4; v++)
                    sourcePosition(map, h, x + v, yc, zc, s[v]);
                if (!interpolateInside4<taps, first, weights>(s, src, out + x))
                    for (int v = 0; v < 4; v++)
                        out[x + v] = interpolate<taps, first, weights, zeroOutside>(s[v][0], s[v][1], s[v][2], src);
            }
            for (; x < W; x++) {
                float s[3];
                sourcePosition(map, h, x, yc, zc, s);
                out[x] = interpolate<taps, first, weights, zeroOutside>(s[0], s[1], s[2], src);
            }
        }
    }
}

// interpMode: cubic (Catmull-Rom) kernel, and zeros outside the source rather than its edge.
bool cubicMode(int interpMode)
{
    return static_cast<unsigned>(interpMode) > 1u;
}

bool zeroOutsideMode(int interpMode)
{
    return (interpMode & ~2) != 0;
}

void warpPlaneRange(int t, int n, const warpSource& src, float* dst, const std::int64_t outDims[3], std::int64_t z0,
                    std::int64_t z1, const affineWarpMap& F, int interpMode)
{
    const bool zeroOutside = zeroOutsideMode(interpMode);
    if (cubicMode(interpMode))
        zeroOutside ? warpPlanes<4, -1, catmullRomWeights, true>(t, n, src, dst, outDims, z0, z1, F)
                    : warpPlanes<4, -1, catmullRomWeights, false>(t, n, src, dst, outDims, z0, z1, F);
    else
        zeroOutside ? warpPlanes<2, 0, linearWeights, true>(t, n, src, dst, outDims, z0, z1, F)
                    : warpPlanes<2, 0, linearWeights, false>(t, n, src, dst, outDims, z0, z1, F);
}

void warpPlaneRangeThreads(const warpSource& src, float* dst, const std::int64_t outDims[3], std::int64_t z0,
                           std::int64_t z1, const affineWarpMap& F, int interpMode, int numThreads)
{
    const int n = vxsResolveThreadCount(numThreads);
    tarvane::runWorkerThreads(static_cast<std::size_t>(n), [&](std::size_t t) {
        warpPlaneRange(static_cast<int>(t), n, src, dst, outDims, z0, z1, F, interpMode);
    });
}

}  // namespace

float interpTrilinearZero(float sx, float sy, float sz, const std::int64_t dims[3], const float* vol)
{
    return trilinear<true>(sx, sy, sz, dims, vol);
}

float interpTrilinearClamp(float sx, float sy, float sz, const std::int64_t dims[3], const float* vol)
{
    return trilinear<false>(sx, sy, sz, dims, vol);
}

float interpCubicZero(float sx, float sy, float sz, const std::int64_t dims[3], const float* vol)
{
    return cubic<true>(sx, sy, sz, dims, vol);
}

float interpCubicClamp(float sx, float sy, float sz, const std::int64_t dims[3], const float* vol)
{
    return cubic<false>(sx, sy, sz, dims, vol);
}

bool isAffineMatrix(const float M[16])
{
    const bool lastRow = M[12] == 0.0f && M[13] == 0.0f && M[14] == 0.0f && M[15] == 1.0f;
    const bool lastColumn = M[3] == 0.0f && M[7] == 0.0f && M[11] == 0.0f && M[15] == 1.0f;
    return lastRow || lastColumn;
}

void printMatrix4x4(const float M[16])
{
    std::printf("%s\n", matrixText(M).c_str());
    std::fflush(stdout);
}

void affine_3d_inverse(const float M[16], float out[16])
{
    if (!isAffineMatrix(M))
        refuseNonAffine(M);

    const float det = M[0] * (M[5] * M[10] - M[6] * M[9]) - M[4] * (M[1] * M[10] - M[2] * M[9]) +
                      M[8] * (M[1] * M[6] - M[2] * M[5]);
    if (std::fabs(det) < 1e-8f)
        refuseMatrix("ERROR: affine_3d_inverse: matrix is close to singular", M);
    const double q = 1.0 / static_cast<double>(det);
    auto scaled = [q](float cofactor) { return static_cast<float>(cofactor * q); };

    float r[16];
    r[0] = scaled(M[5] * M[10] - M[6] * M[9]);
    r[1] = scaled(M[9] * M[2] - M[10] * M[1]);
    r[2] = scaled(M[6] * M[1] - M[5] * M[2]);
    r[4] = scaled(M[8] * M[6] - M[4] * M[10]);
    r[5] = scaled(M[10] * M[0] - M[8] * M[2]);
    r[6] = scaled(M[4] * M[2] - M[6] * M[0]);
    r[8] = scaled(M[4] * M[9] - M[8] * M[5]);
    r[9] = scaled(M[8] * M[1] - M[0] * M[9]);
    r[10] = scaled(M[5] * M[0] - M[4] * M[1]);
    // Both translation forms; the one M does not use comes out 0.
    r[3] = -(r[0] * M[3] + r[1] * M[7] + r[2] * M[11]);
    r[7] = -(r[4] * M[3] + r[5] * M[7] + r[6] * M[11]);
    r[11] = -(r[8] * M[3] + r[9] * M[7] + r[10] * M[11]);
    r[12] = -(r[0] * M[12] + r[4] * M[13] + r[8] * M[14]);
    r[13] = -(r[1] * M[12] + r[5] * M[13] + r[9] * M[14]);
    r[14] = -(r[2] * M[12] + r[6] * M[13] + r[10] * M[14]);
    r[15] = 1.0f;
    std::memcpy(out, r, sizeof(r));
}

void affineWarpThreads(const float* src, float* dst, const std::int64_t outDims[3],
                       const affineWarpMap& F, int interpMode, int numThreads, const std::int64_t* srcDims)
{
    const warpSource whole = warpSource::whole(src, srcDims != nullptr ? srcDims : outDims);
    warpPlaneRangeThreads(whole, dst, outDims, 0, outDims[2], F, interpMode, numThreads);
}

namespace {

// F of the warp: the pull-back of A about the centre of the output frame, in column form.
affineWarpMap pullBackMap(const float A[16], const std::int64_t outDims[3])
{
    const float c[3] = {static_cast<float>(outDims[0]) * 0.5f + 1.0f,
                        static_cast<float>(outDims[1]) * 0.5f + 1.0f,
                        static_cast<float>(outDims[2]) * 0.5f + 1.0f};
    float M1[16], AT[16];
    transpose4(A, AT);
    matMul4(kSwapXY, AT, M1);
    // A last row other than (0, 0, 0, 1) would be silently dropped by the worker (it only
    // evaluates three rows), so such a matrix is refused like a non-affine one.
    if (A[12] != 0.0f || A[13] != 0.0f || A[14] != 0.0f || A[15] != 1.0f)
        refuseNonAffine(M1);

    float M1inv[16], M2[16], M3[16], M4[16], T[16];
    affine_3d_inverse(M1, M1inv);
    matMul4(kSwapXY, M1inv, M2);
    const float minusC[3] = {-c[0], -c[1], -c[2]};
    rowTranslation(minusC, T);
    matMul4(M2, T, M3);
    rowTranslation(c, T);
    matMul4(T, M3, M4);
    float Ft[16];
    transpose4(M4, Ft);
    affineWarpMap map;
    for (int r = 0; r < 3; r++)
        for (int k = 0; k < 4; k++)
            map.F[r][k] = Ft[4 * r + k];
    return map;
}


// Voxel positions 0 ... extent - 1 sampled evenly, at most 64 of them: the centres of that many
// equal parts, rounded down. What the shares of a warp are measured on.
std::vector<double> sampleGrid(std::int64_t extent)
{
    constexpr std::int64_t maxSamples = 64;
    const std::int64_t samples = std::min(extent, maxSamples);
    std::vector<double> grid;
    for (std::int64_t i = 0; i < samples; i++)
        grid.push_back(std::floor((static_cast<double>(i) + 0.5) * static_cast<double>(extent) /
                                  static_cast<double>(samples)));
    return grid;
}

// Matrices this close to the identity place the source at the origin corner without resampling.
bool nearIdentity(const float A[16])
{
    static const float I[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    for (int k = 0; k < 16; k++)
        if (std::fabs(static_cast<double>(A[k] - I[k])) > 0.001)
            return false;
    return true;
}

// Extents the border rules see. With zeros outside, taps beyond the source read nothing whether
// or not the source is padded to the output extents, so the source is read in place. Clamping
// sees the source padded with zeros to the larger of its and the output's extents, whose edge is
// the zero border.
void borderExtents(const std::int64_t srcDims[3], const std::int64_t outDims[3], int interpMode,
                   std::int64_t border[3])
{
    bool extend = false;
    for (int d = 0; d < 3; d++)
        extend = extend || outDims[d] > srcDims[d];
    for (int d = 0; d < 3; d++)
        border[d] = extend && !zeroOutsideMode(interpMode) ? std::max(srcDims[d], outDims[d]) : srcDims[d];
}

// Voxels (within border) the taps of output planes z0 <= z < z1 read through map. The positions
// at the corners of the output box bound all others (sourcePosition is monotone); positions so
// far out that no tap reaches the volume read nothing with zeros outside and the edge voxel when
// clamping, as cellOf treats them.
voxelBox tapBox(const affineWarpMap& map, const std::int64_t outDims[3], std::int64_t z0, std::int64_t z1,
                int interpMode, const std::int64_t border[3])
{
    voxelBox box{{0, 0, 0}, {0, 0, 0}};
    if (z1 <= z0 || outDims[0] <= 0 || outDims[1] <= 0)
        return box;
    float h[3];
    frameCentre(outDims, h);
    float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (std::int64_t z : {z0, z1 - 1})
        for (std::int64_t y : {std::int64_t(0), outDims[1] - 1})
            for (std::int64_t x : {std::int64_t(0), outDims[0] - 1}) {
                float s[3];
                sourcePosition(map, h, x, static_cast<float>(y) - h[1], static_cast<float>(z) - h[2], s);
                for (int d = 0; d < 3; d++) {
                    lo[d] = std::fmin(lo[d], s[d]);
                    hi[d] = std::fmax(hi[d], s[d]);
                }
            }
    const bool cubicKernel = cubicMode(interpMode);
    const std::int64_t first = cubicKernel ? -1 : 0, taps = cubicKernel ? 4 : 2;
    for (int d = 0; d < 3; d++) {
        const std::int64_t n = border[d];
        auto cell = [n](float s) {
            return static_cast<std::int64_t>(std::floor(std::fmin(std::fmax(s, -3.0f), static_cast<float>(n) + 2.0f)));
        };
        const std::int64_t firstTap = cell(lo[d]) + first, lastTap = cell(hi[d]) + first + taps - 1;
        if (zeroOutsideMode(interpMode)) {
            box.lower[d] = std::max<std::int64_t>(firstTap, 0);
            box.upper[d] = std::max(box.lower[d], std::min(lastTap + 1, n));
        } else {
            box.lower[d] = clampIndex(firstTap, n);
            box.upper[d] = clampIndex(lastTap, n) + 1;
        }
    }
    return box;
}

// Planes z0 <= z < z1 of the source placed at the origin corner of the output frame, zeros
// elsewhere.
void placePlanesAtOrigin(const warpSource& src, float* dst, const std::int64_t outDims[3], std::int64_t z0,
                         std::int64_t z1)
{
    const std::int64_t W = outDims[0], H = outDims[1];
    for (std::int64_t z = z0; z < z1; z++)
        for (std::int64_t y = 0; y < H; y++) {
            float* row = dst + W * (y + H * (z - z0));
            const std::int64_t n = z < src.dims[2] && y < src.dims[1] ? std::min(W, src.dims[0]) : 0;
            if (n > 0)
                std::memcpy(row, src.voxel(0, y, z), static_cast<std::size_t>(n) * sizeof(float));
            std::memset(row + n, 0, static_cast<std::size_t>(W - n) * sizeof(float));
        }
}

}  // namespace

double warpedFootprint(const std::int64_t srcDims[3], const std::int64_t outDims[3], const float A[16])
{
    double inside[3];
    for (int d = 0; d < 3; d++)
        inside[d] = static_cast<double>(std::min(srcDims[d], outDims[d])) / static_cast<double>(outDims[d]);
    if (nearIdentity(A))
        return inside[0] * inside[1] * inside[2];

    // Output positions on a sample grid, about the frame centre, mapped as warpPlanes maps them; a
    // position counts when it falls into one of the source's voxel cells.
    const affineWarpMap map = pullBackMap(A, outDims);
    std::vector<double> grid[3];
    for (int d = 0; d < 3; d++) {
        grid[d] = sampleGrid(outDims[d]);
        for (double& position : grid[d])
            position -= static_cast<double>(outDims[d]) * 0.5;
    }
    std::int64_t covered = 0;
    for (double zc : grid[2])
        for (double yc : grid[1])
            for (double xc : grid[0]) {
                bool in = true;
                for (int r = 0; r < 3 && in; r++) {
                    const double s = map.F[r][3] + static_cast<double>(outDims[r]) * 0.5 + zc * map.F[r][2] +
                                     yc * map.F[r][1] + xc * map.F[r][0];
                    in = s >= -0.5 && s <= static_cast<double>(srcDims[r]) - 0.5;
                }
                covered += in ? 1 : 0;
            }
    return static_cast<double>(covered) / static_cast<double>(grid[0].size() * grid[1].size() * grid[2].size());
}

warpSource warpSource::whole(const float* data, const std::int64_t dims[3])
{
    return {data, {dims[0], dims[1], dims[2]}, {0, 0, 0}, {dims[0], dims[1], dims[2]}};
}

void placeAtOrigin(const float* src, const std::int64_t srcDims[3], float* dst, const std::int64_t outDims[3])
{
    placePlanesAtOrigin(warpSource::whole(src, srcDims), dst, outDims, 0, outDims[2]);
}

double viewShareInFrame(const std::int64_t srcDims[3], const std::int64_t outDims[3], const float A[16])
{
    const std::vector<double> grid[3] = {sampleGrid(srcDims[0]), sampleGrid(srcDims[1]), sampleGrid(srcDims[2])};
    // A's rows and columns run y, x, z on 1-based positions.
    static const int order[3] = {1, 0, 2};
    std::int64_t inside = 0;
    for (double z : grid[2])
        for (double y : grid[1])
            for (double x : grid[0]) {
                const double q[4] = {y + 1, x + 1, z + 1, 1};
                bool in = true;
                for (int d = 0; d < 3 && in; d++) {
                    const float* row = A + 4 * order[d];
                    const double p = row[0] * q[0] + row[1] * q[1] + row[2] * q[2] + row[3] * q[3] - 1.0;
                    in = p >= -0.5 && p <= static_cast<double>(outDims[d]) - 0.5;
                }
                inside += in ? 1 : 0;
            }
    return static_cast<double>(inside) / static_cast<double>(grid[0].size() * grid[1].size() * grid[2].size());
}

voxelBox affineWarpSourceBox(const std::int64_t srcDims[3], const std::int64_t outDims[3], const float A[16],
                             int interpMode, std::int64_t z0, std::int64_t z1)
{
    voxelBox box{{0, 0, 0}, {0, 0, 0}};
    if (nearIdentity(A)) {
        const std::int64_t upper[3] = {outDims[0], outDims[1], z1};
        const std::int64_t lower[3] = {0, 0, z0};
        for (int d = 0; d < 3; d++) {
            box.upper[d] = std::max<std::int64_t>(0, std::min(upper[d], srcDims[d]));
            box.lower[d] = std::min(lower[d], box.upper[d]);
        }
        return box;
    }
    std::int64_t border[3];
    borderExtents(srcDims, outDims, interpMode, border);
    box = tapBox(pullBackMap(A, outDims), outDims, z0, z1, interpMode, border);
    // Voxels of a padded border beyond the source are zeros, not read.
    for (int d = 0; d < 3; d++) {
        box.upper[d] = std::min(box.upper[d], srcDims[d]);
        box.lower[d] = std::min(box.lower[d], box.upper[d]);
    }
    return box;
}

void affineWarpRegion(const float* region, const voxelBox& box, float* dst, const std::int64_t srcDims[3],
                      const std::int64_t outDims[3], std::int64_t z0, std::int64_t z1, const float A[16],
                      int interpMode, int numThreads)
{
    const warpSource held{region,
                          {srcDims[0], srcDims[1], srcDims[2]},
                          {box.lower[0], box.lower[1], box.lower[2]},
                          {box.extent(0), box.extent(1), box.extent(2)}};
    if (nearIdentity(A)) {
        placePlanesAtOrigin(held, dst, outDims, z0, z1);
        return;
    }
    const affineWarpMap map = pullBackMap(A, outDims);
    std::int64_t border[3];
    borderExtents(srcDims, outDims, interpMode, border);
    if (border[0] == srcDims[0] && border[1] == srcDims[1] && border[2] == srcDims[2]) {
        warpPlaneRangeThreads(held, dst, outDims, z0, z1, map, interpMode, numThreads);
        return;
    }
    // Clamping at the border of the source padded with zeros: the part of the padded volume the
    // taps read, with the voxels held copied in.
    const voxelBox padBox = tapBox(map, outDims, z0, z1, interpMode, border);
    const std::int64_t ex = padBox.extent(0), ey = padBox.extent(1), ez = padBox.extent(2);
    const std::unique_ptr<float[]> padded = tarvane::allocateHostArray<float>(
        static_cast<std::uint64_t>(ex * ey * ez), "padded source of the warp");
    const warpSource paddedSource{padded.get(), {border[0], border[1], border[2]},
                                  {padBox.lower[0], padBox.lower[1], padBox.lower[2]}, {ex, ey, ez}};
    std::memset(padded.get(), 0, static_cast<std::size_t>(ex * ey * ez) * sizeof(float));
    const std::int64_t xEnd = std::min(padBox.upper[0], srcDims[0]);
    for (std::int64_t z = padBox.lower[2]; z < std::min(padBox.upper[2], srcDims[2]); z++)
        for (std::int64_t y = padBox.lower[1]; y < std::min(padBox.upper[1], srcDims[1]); y++)
            if (xEnd > padBox.lower[0])
                std::memcpy(const_cast<float*>(paddedSource.voxel(padBox.lower[0], y, z)),
                            held.voxel(padBox.lower[0], y, z),
                            static_cast<std::size_t>(xEnd - padBox.lower[0]) * sizeof(float));
    warpPlaneRangeThreads(paddedSource, dst, outDims, z0, z1, map, interpMode, numThreads);
}

void affineWarpCropping(const float* src, float* dst, const std::int64_t srcDims[3], const std::int64_t outDims[3],
                        const float A[16], int interpMode, int numThreads)
{
    const voxelBox whole{{0, 0, 0}, {srcDims[0], srcDims[1], srcDims[2]}};
    affineWarpRegion(src, whole, dst, srcDims, outDims, 0, outDims[2], A, interpMode, numThreads);
}

void refuseSmallerOutput(const std::int64_t srcDims[3], const std::int64_t outDims[3])
{
    for (int d = 0; d < 3; d++)
        if (outDims[d] < srcDims[d])
            throw tarvane::error(tarvane::status::unusableInput,
                                 "ERROR: code is not ready for output image size smaller than input image size");
}

void affineWarp3D(const float* src, float* dst, const std::int64_t srcDims[3],
                  const std::int64_t outDims[3], const float A[16], int interpMode, int numThreads)
{
    refuseSmallerOutput(srcDims, outDims);
    affineWarpCropping(src, dst, srcDims, outDims, A, interpMode, numThreads);
}
