#include "warp/affineTransform.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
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
    throw tarvane::error(2, std::string(line) + "\n" + matrixText(M));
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
// summed over x within y within z. Taps outside the volume are left out (zeroOutside) or
// read the nearest edge voxel.
template <int taps, int first, void (*weights)(float, float*), bool zeroOutside>
float interpolate(float sx, float sy, float sz, const std::int64_t dims[3], const float* vol)
{
    const std::int64_t nx = dims[0], ny = dims[1], nz = dims[2];
    std::int64_t i[3];
    float f[3];
    if (!cellOf<zeroOutside>(sx, sy, sz, dims, i, f))
        return 0.0f;
    const std::int64_t x0 = i[0] + first, y0 = i[1] + first, z0 = i[2] + first;
    float wx[taps], wy[taps], wz[taps];
    weights(f[0], wx);
    weights(f[1], wy);
    weights(f[2], wz);

    float sum = 0.0f;
    if (x0 >= 0 && y0 >= 0 && z0 >= 0 && x0 + taps <= nx && y0 + taps <= ny && z0 + taps <= nz) {
        // Every tap inside: no index checks, same summation order as below.
        const float* base = vol + x0 + nx * (y0 + ny * z0);
        for (int l = 0; l < taps; l++)
            for (int k = 0; k < taps; k++) {
                const float* row = base + nx * (k + ny * l);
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
                sum += vol[x + nx * (y + ny * z)] * wx[j] * wy[k] * wz[l];
            }
        }
    }
    return sum;
}

template <bool zeroOutside>
float trilinear(float sx, float sy, float sz, const std::int64_t dims[3], const float* vol)
{
    return interpolate<2, 0, linearWeights, zeroOutside>(sx, sy, sz, dims, vol);
}

template <bool zeroOutside>
float cubic(float sx, float sy, float sz, const std::int64_t dims[3], const float* vol)
{
    return interpolate<4, -1, catmullRomWeights, zeroOutside>(sx, sy, sz, dims, vol);
}

// Four neighbouring output voxels whose taps all lie inside: the four sums run interleaved,
// each in the same order as interpolate(), so the results are identical while the additions
// of one voxel no longer wait on each other. Returns false (nothing written) otherwise.
template <int taps, int first, void (*weights)(float, float*)>
bool interpolateInside4(const float s[4][3], const std::int64_t dims[3], const float* vol, float out[4])
{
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
        base[v] = vol + i[0] + nx * (i[1] + ny * i[2]);
    }
    float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int l = 0; l < taps; l++)
        for (int k = 0; k < taps; k++) {
            const std::int64_t row = nx * (k + ny * l);
            for (int j = 0; j < taps; j++)
                for (int v = 0; v < 4; v++)
                    sum[v] += base[v][row + j] * w[v][0][j] * w[v][1][k] * w[v][2][l];
        }
    for (int v = 0; v < 4; v++)
        out[v] = sum[v];
    return true;
}

template <int taps, int first, void (*weights)(float, float*), bool zeroOutside>
void warpPlanes(int t, int n, const float* src, const std::int64_t srcDims[3], float* dst,
                const std::int64_t outDims[3], const affineWarpMap& map)
{
    const std::int64_t W = outDims[0], H = outDims[1], D = outDims[2];
    const float h[3] = {static_cast<float>(outDims[0]) * 0.5f, static_cast<float>(outDims[1]) * 0.5f,
                        static_cast<float>(outDims[2]) * 0.5f};
    const auto& F = map.F;
    auto position = [&](std::int64_t x, float yc, float zc, float s[3]) {
        const float xc = static_cast<float>(x) - h[0];
        for (int r = 0; r < 3; r++)
            s[r] = (((F[r][3] + h[r]) + zc * F[r][2]) + yc * F[r][1]) + xc * F[r][0];
    };
    for (std::int64_t z = t; z < D; z += n) {
        const float zc = static_cast<float>(z) - h[2];
        for (std::int64_t y = 0; y < H; y++) {
            const float yc = static_cast<float>(y) - h[1];
            float* out = dst + W * (y + H * z);
            std::int64_t x = 0;
            // Batching pays off for the 64-tap kernel only; the 8-tap one is faster voxel by voxel.
            for (; taps == 4 && x + 4 <= W; x += 4) {
                float s[4][3];
                for (int v = 0; v < 4; v++)
                    position(x + v, yc, zc, s[v]);
                if (!interpolateInside4<taps, first, weights>(s, srcDims, src, out + x))
                    for (int v = 0; v < 4; v++)
                        out[x + v] = interpolate<taps, first, weights, zeroOutside>(s[v][0], s[v][1], s[v][2], srcDims, src);
            }
            for (; x < W; x++) {
                float s[3];
                position(x, yc, zc, s);
                out[x] = interpolate<taps, first, weights, zeroOutside>(s[0], s[1], s[2], srcDims, src);
            }
        }
    }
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

void placeAtOrigin(const float* src, const std::int64_t srcDims[3], float* dst, const std::int64_t outDims[3])
{
    const std::size_t rowBytes = static_cast<std::size_t>(std::min(srcDims[0], outDims[0])) * sizeof(float);
    std::memset(dst, 0, static_cast<std::size_t>(outDims[0] * outDims[1] * outDims[2]) * sizeof(float));
    for (std::int64_t z = 0; z < std::min(srcDims[2], outDims[2]); z++)
        for (std::int64_t y = 0; y < std::min(srcDims[1], outDims[1]); y++)
            std::memcpy(dst + outDims[0] * (y + outDims[1] * z), src + srcDims[0] * (y + srcDims[1] * z), rowBytes);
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

void affineWarpWorker(int t, int n, const float* src, float* dst, const std::int64_t outDims[3],
                      const affineWarpMap& F, int interpMode, const std::int64_t* srcDims)
{
    const std::int64_t* sd = srcDims != nullptr ? srcDims : outDims;
    const bool cubicKernel = static_cast<unsigned>(interpMode) > 1u;
    const bool zeroOutside = (interpMode & ~2) != 0;
    if (cubicKernel)
        zeroOutside ? warpPlanes<4, -1, catmullRomWeights, true>(t, n, src, sd, dst, outDims, F)
                    : warpPlanes<4, -1, catmullRomWeights, false>(t, n, src, sd, dst, outDims, F);
    else
        zeroOutside ? warpPlanes<2, 0, linearWeights, true>(t, n, src, sd, dst, outDims, F)
                    : warpPlanes<2, 0, linearWeights, false>(t, n, src, sd, dst, outDims, F);
}

void affineWarpThreads(const float* src, float* dst, const std::int64_t outDims[3],
                       const affineWarpMap& F, int interpMode, int numThreads, const std::int64_t* srcDims)
{
    const int n = vxsResolveThreadCount(numThreads);
    tarvane::runWorkerThreads(static_cast<std::size_t>(n), [&](std::size_t t) {
        affineWarpWorker(static_cast<int>(t), n, src, dst, outDims, F, interpMode, srcDims);
    });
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

}  // namespace

namespace {

// Matrices this close to the identity place the source at the origin corner without resampling.
bool nearIdentity(const float A[16])
{
    static const float I[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    for (int k = 0; k < 16; k++)
        if (std::fabs(static_cast<double>(A[k] - I[k])) > 0.001)
            return false;
    return true;
}

}  // namespace

double warpedFootprint(const std::int64_t srcDims[3], const std::int64_t outDims[3], const float A[16])
{
    double inside[3];
    for (int d = 0; d < 3; d++)
        inside[d] = static_cast<double>(std::min(srcDims[d], outDims[d])) / static_cast<double>(outDims[d]);
    if (nearIdentity(A))
        return inside[0] * inside[1] * inside[2];

    // Output positions on a grid of at most footprintSamples per axis, mapped as warpPlanes maps
    // them; a position counts when it falls into one of the source's voxel cells.
    constexpr std::int64_t footprintSamples = 64;
    const affineWarpMap map = pullBackMap(A, outDims);
    std::int64_t samples[3];
    std::vector<double> grid[3];
    for (int d = 0; d < 3; d++) {
        samples[d] = std::min(outDims[d], footprintSamples);
        const double h = static_cast<double>(outDims[d]) * 0.5;
        for (std::int64_t i = 0; i < samples[d]; i++)
            grid[d].push_back(std::floor((static_cast<double>(i) + 0.5) * static_cast<double>(outDims[d]) /
                                         static_cast<double>(samples[d])) - h);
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
    return static_cast<double>(covered) / static_cast<double>(samples[0] * samples[1] * samples[2]);
}

double viewShareInFrame(const std::int64_t srcDims[3], const std::int64_t outDims[3], const float A[16])
{
    constexpr std::int64_t shareSamples = 64;
    std::int64_t samples[3];
    std::vector<double> grid[3];
    for (int d = 0; d < 3; d++) {
        samples[d] = std::min(srcDims[d], shareSamples);
        for (std::int64_t i = 0; i < samples[d]; i++)
            grid[d].push_back(std::floor((static_cast<double>(i) + 0.5) * static_cast<double>(srcDims[d]) /
                                         static_cast<double>(samples[d])));
    }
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
    return static_cast<double>(inside) / static_cast<double>(samples[0] * samples[1] * samples[2]);
}

int affineWarp3D(const float* src, float* dst, const std::int64_t srcDims[3],
                 const std::int64_t outDims[3], const float A[16], int interpMode, int numThreads)
{
    // A smaller output would need cropping, which only affineWarpCropping does: refuse rather
    // than produce an undefined volume.
    bool smaller = false;
    for (int d = 0; d < 3; d++) {
        if (outDims[d] < srcDims[d]) {
            std::printf("ERROR: code is not ready for output image size smaller than input image size\n");
            std::fflush(stdout);
            smaller = true;
        }
    }
    if (smaller)
        return 2;
    affineWarpCropping(src, dst, srcDims, outDims, A, interpMode, numThreads);
    return 0;
}

void affineWarpCropping(const float* src, float* dst, const std::int64_t srcDims[3], const std::int64_t outDims[3],
                        const float A[16], int interpMode, int numThreads)
{
    if (nearIdentity(A)) {
        placeAtOrigin(src, srcDims, dst, outDims);
        return;
    }
    const affineWarpMap map = pullBackMap(A, outDims);
    // With zeros outside, taps beyond the source read nothing whether or not the source is
    // padded to the output extents, so the warp reads it in place: no copy of the output size
    // and no serial pass before the threads start. Clamping needs the padded volume, whose edge
    // is the zero border.
    const bool zeroOutside = (interpMode & ~2) != 0;
    bool extend = false;
    std::int64_t paddedDims[3];
    for (int d = 0; d < 3; d++) {
        extend = extend || outDims[d] > srcDims[d];
        paddedDims[d] = std::max(srcDims[d], outDims[d]);
    }
    if (!extend || zeroOutside) {
        affineWarpThreads(src, dst, outDims, map, interpMode, numThreads, srcDims);
        return;
    }
    const std::uint64_t nPadded = static_cast<std::uint64_t>(paddedDims[0] * paddedDims[1] * paddedDims[2]);
    const std::unique_ptr<float[]> padded = tarvane::allocateHostArray<float>(nPadded, "padded source of the warp");
    placeAtOrigin(src, srcDims, padded.get(), paddedDims);
    affineWarpThreads(padded.get(), dst, outDims, map, interpMode, numThreads, paddedDims);
}
