// Kernels of the separable convolution, run by both backends through the strip dispatch of
// dispatch.h (CUDA instantiations in convolutionTexture.cu).
//
// A pass along one axis computes, for every voxel,
//   s = sum over k = -R ... R of src(position + k along the axis) * taps[R - k],
// with positions outside the volume clamped to the nearest edge element of that line. Every sum
// runs over k in increasing order, whatever the backend and however many outputs are summed at
// once, so the backends round alike.
#pragma once

#include <cmath>
#include <cstdint>

#include "backend/dispatch.h"
#include "engine/convolutionTexture.h"

namespace convolution {

// How a pass writes its result s for element i of the destination d.
struct storePlain {
    TARVANE_HOST_DEVICE void operator()(float* d, std::int64_t i, float s) const { d[i] = s; }
};
struct storeAdd {
    TARVANE_HOST_DEVICE void operator()(float* d, std::int64_t i, float s) const { d[i] += s; }
};
struct storeSquare {
    TARVANE_HOST_DEVICE void operator()(float* d, std::int64_t i, float s) const { d[i] += s * s; }
};
// The last of the three derivative passes of a normalised gradient: gx and gy hold the x and y
// derivatives, s is the z derivative; all three are divided by the magnitude, summed from 0 in
// the order x, y, z as three square passes into a cleared volume would sum them.
// A gradient of 0 has no direction and its normalised form is 0. Sparse whole counts after
// background subtraction give exact zeros often: where J is 0 over the filters' whole reach, and
// between equal values that cancel. 0 / 0 there would be NaN, the differences would carry it onto
// the positive voxels beside, and the update's floor of the total-variation divisor would then
// multiply J there by 1000 in every iteration.
struct storeNormalizedGradient {
    float* gx;
    float* gy;
    TARVANE_HOST_DEVICE void operator()(float* gz, std::int64_t i, float s) const
    {
        const float x = gx[i], y = gy[i];
        const float magnitude = sqrtf(((0.0f + x * x) + y * y) + s * s);
        const bool directed = magnitude > 0.0f;
        gx[i] = directed ? x / magnitude : 0.0f;
        gy[i] = directed ? y / magnitude : 0.0f;
        gz[i] = directed ? s / magnitude : 0.0f;
    }
};

TARVANE_HOST_DEVICE inline int clampIndex(int p, int n)
{
    return p < 0 ? 0 : (p >= n ? n - 1 : p);
}

// Source rows of the outputs at position pos of lines spaced `stride` floats apart along the pass
// axis, from `line` (the line's element 0 for the first output) on: row(k) is the line moved by k.
struct clampedRows {
    const float* line;
    std::int64_t stride;
    int pos, n;
    TARVANE_HOST_DEVICE const float* operator()(int k) const
    {
        return line + static_cast<std::int64_t>(clampIndex(pos + k, n)) * stride;
    }
};
// The same where no clamping is needed: centre is the source of shift 0.
struct shiftedRows {
    const float* centre;
    std::int64_t stride;
    TARVANE_HOST_DEVICE const float* operator()(int k) const { return centre + k * stride; }
};

// The sums of Width neighbouring outputs, elements first ... first + Width - 1 of dst, output u
// reading rows(k)[u].
template <int Width, class Store, class Rows>
TARVANE_HOST_DEVICE inline void tapSums(const Store& store, float* dst, std::int64_t first, const Rows& rows,
                                        const float* taps, int R)
{
    float acc[Width];
    for (int u = 0; u < Width; ++u)
        acc[u] = 0.0f;
    for (int k = -R; k <= R; ++k) {
        const float t = taps[R - k];
        const float* row = rows(k);
        TARVANE_SIMD
        for (int u = 0; u < Width; ++u)
            acc[u] += row[u] * t;
    }
    // The outputs are distinct elements, whatever the store reads and writes beside them.
    TARVANE_SIMD
    for (int u = 0; u < Width; ++u)
        store(dst, first + u, acc[u]);
}

// Outputs summed at once on the host, in registers: the source rows are read once per block.
constexpr int registerBlock = 16;

// One pass along axis: the convolutionRowsKernel, convolutionColumnsKernel and
// convolutionDepthKernel of the three forms. A dispatch row is a line along x for the x pass, a
// z plane for the y pass (walking y) and a y row for the z pass (walking z); every call computes
// the outputs of x positions x0 ... x0 + count - 1 of its row, in blocks of registerBlock where
// count allows (the host's strips), else one at a time (a GPU thread).
template <int axis, class Store>
struct convolutionPassKernel {
    float* dst;
    const float* src;
    int W, H, D;
    convolutionKernel1D kernel;
    Store store;
    // Positions along a walked axis (y or z) whose outputs are computed: first ... end - 1, the
    // whole axis when end is below 0. The other elements of dst are left as they are.
    int first = 0, end = -1;

    std::uint64_t rows() const
    {
        return axis == convolutionAxisX ? std::uint64_t(H) * D : std::uint64_t(axis == convolutionAxisY ? D : H);
    }
    TARVANE_HOST_DEVICE int endPosition() const { return end < 0 ? (axis == convolutionAxisY ? H : D) : end; }
    std::uint64_t outputsPerPosition() const
    {
        return axis == convolutionAxisX ? 1 : std::uint64_t(endPosition() - first);
    }

    TARVANE_HOST_DEVICE void operator()(std::uint64_t row, std::uint64_t x0, std::uint64_t count) const
    {
        if (axis == convolutionAxisX)
            alongRow(static_cast<std::int64_t>(row) * W, int(x0), int(x0 + count));
        else
            walkAxis(static_cast<std::int64_t>(row), int(x0), int(count));
    }

private:
    TARVANE_HOST_DEVICE void alongRow(std::int64_t lineStart, int x, int end) const
    {
        const int R = kernel.radius;
        const float* line = src + lineStart;
        while (x < end) {
            if (x + registerBlock > end) {
                tapSums<1>(store, dst, lineStart + x, clampedRows{line, 1, x, W}, kernel.taps, R);
                ++x;
                continue;
            }
            if (x >= R && x + registerBlock + R <= W) {
                tapSums<registerBlock>(store, dst, lineStart + x, shiftedRows{line + x, 1}, kernel.taps, R);
            } else {
                // Near the ends of the line: the clamped source values the block reads, in order.
                float window[MAX_KERNEL_LENGTH + registerBlock];
                for (int i = 0; i < 2 * R + registerBlock; ++i)
                    window[i] = line[clampIndex(x - R + i, W)];
                tapSums<registerBlock>(store, dst, lineStart + x, shiftedRows{window + R, 1}, kernel.taps, R);
            }
            x += registerBlock;
        }
    }

    TARVANE_HOST_DEVICE void walkAxis(std::int64_t outer, int x0, int count) const
    {
        const int R = kernel.radius;
        const std::int64_t plane = static_cast<std::int64_t>(W) * H;
        const std::int64_t lineStride = axis == convolutionAxisY ? W : plane;
        const int n = axis == convolutionAxisY ? H : D;
        const std::int64_t start = outer * (axis == convolutionAxisY ? plane : W) + x0;
        for (int pos = first, last = endPosition(); pos < last; ++pos) {
            const std::int64_t line = start + pos * lineStride;
            const float* centre = src + line;
            const bool inside = pos >= R && pos + R < n;
            int x = 0;
            for (; x + registerBlock <= count; x += registerBlock) {
                if (inside)
                    tapSums<registerBlock>(store, dst, line + x, shiftedRows{centre + x, lineStride}, kernel.taps, R);
                else
                    tapSums<registerBlock>(store, dst, line + x, clampedRows{src + start + x, lineStride, pos, n},
                                           kernel.taps, R);
            }
            for (; x < count; ++x)
                tapSums<1>(store, dst, line + x, clampedRows{src + start + x, lineStride, pos, n}, kernel.taps, R);
        }
    }
};

// The difference next - previous of three neighbours along a line, computed as the three-tap
// pass of taps (1, 0, -1) computes it: the product with the middle tap turns an infinite or NaN
// centre into NaN, as the pass does.
TARVANE_HOST_DEVICE inline float centralDifference(float previous, float centre, float next)
{
    return ((0.0f + previous * -1.0f) + centre * 0.0f) + next * 1.0f;
}

// dst = the central differences of gx along x, gy along y and gz along z, summed from 0 in that
// order, edges clamped: twice the divergence of the field (gx, gy, gz). A dispatch row is a line
// along x.
struct divergenceKernel {
    float* dst;
    const float* gx;
    const float* gy;
    const float* gz;
    int W, H, D;

    std::uint64_t rows() const { return std::uint64_t(H) * D; }
    std::uint64_t outputsPerPosition() const { return 1; }

    TARVANE_HOST_DEVICE void operator()(std::uint64_t row, std::uint64_t x0, std::uint64_t count) const
    {
        const int y = int(row % std::uint64_t(H)), z = int(row / std::uint64_t(H));
        const std::int64_t line = static_cast<std::int64_t>(row) * W;
        const std::int64_t plane = static_cast<std::int64_t>(W) * H;
        const std::int64_t yPrevious = (clampIndex(y - 1, H) - y) * std::int64_t(W);
        const std::int64_t yNext = (clampIndex(y + 1, H) - y) * std::int64_t(W);
        const std::int64_t zPrevious = (clampIndex(z - 1, D) - z) * plane;
        const std::int64_t zNext = (clampIndex(z + 1, D) - z) * plane;
        auto term = [&](int x, int xPrevious, int xNext) {
            const std::int64_t i = line + x;
            const float dx = centralDifference(gx[line + xPrevious], gx[i], gx[line + xNext]);
            const float dy = centralDifference(gy[i + yPrevious], gy[i], gy[i + yNext]);
            const float dz = centralDifference(gz[i + zPrevious], gz[i], gz[i + zNext]);
            dst[i] = ((0.0f + dx) + dy) + dz;
        };
        // The two ends of the line clamp their x neighbours; the loop between them vectorises.
        int x = int(x0);
        const int end = int(x0 + count);
        if (x == 0 && x < end) {
            term(0, 0, clampIndex(1, W));
            ++x;
        }
        const int interiorEnd = end < W - 1 ? end : W - 1;
        TARVANE_SIMD
        for (int xi = x; xi < interiorEnd; ++xi)
            term(xi, xi - 1, xi + 1);
        for (x = x > interiorEnd ? x : interiorEnd; x < end; ++x)
            term(x, clampIndex(x - 1, W), clampIndex(x + 1, W));
    }
};

}  // namespace convolution
