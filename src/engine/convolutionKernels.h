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

// How a pass writes its result s into the destination.
struct storePlain {
    TARVANE_HOST_DEVICE void operator()(float& d, float s) const { d = s; }
};
struct storeAdd {
    TARVANE_HOST_DEVICE void operator()(float& d, float s) const { d += s; }
};
struct storeSquare {
    TARVANE_HOST_DEVICE void operator()(float& d, float s) const { d += s * s; }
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

// The sums of Width neighbouring outputs out[0 ... Width - 1], output u reading rows(k)[u].
template <int Width, class Store, class Rows>
TARVANE_HOST_DEVICE inline void tapSums(float* out, const Rows& rows, const float* taps, int R)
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
    for (int u = 0; u < Width; ++u)
        Store()(out[u], acc[u]);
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

    std::uint64_t rows() const
    {
        return axis == convolutionAxisX ? std::uint64_t(H) * D : std::uint64_t(axis == convolutionAxisY ? D : H);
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
        float* out = dst + lineStart;
        while (x < end) {
            if (x + registerBlock > end) {
                tapSums<1, Store>(out + x, clampedRows{line, 1, x, W}, kernel.taps, R);
                ++x;
                continue;
            }
            if (x >= R && x + registerBlock + R <= W) {
                tapSums<registerBlock, Store>(out + x, shiftedRows{line + x, 1}, kernel.taps, R);
            } else {
                // Near the ends of the line: the clamped source values the block reads, in order.
                float window[MAX_KERNEL_LENGTH + registerBlock];
                for (int i = 0; i < 2 * R + registerBlock; ++i)
                    window[i] = line[clampIndex(x - R + i, W)];
                tapSums<registerBlock, Store>(out + x, shiftedRows{window + R, 1}, kernel.taps, R);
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
        for (int pos = 0; pos < n; ++pos) {
            float* out = dst + start + pos * lineStride;
            const float* centre = src + start + pos * lineStride;
            const bool inside = pos >= R && pos + R < n;
            int x = 0;
            for (; x + registerBlock <= count; x += registerBlock) {
                if (inside)
                    tapSums<registerBlock, Store>(out + x, shiftedRows{centre + x, lineStride}, kernel.taps, R);
                else
                    tapSums<registerBlock, Store>(out + x, clampedRows{src + start + x, lineStride, pos, n},
                                                  kernel.taps, R);
            }
            for (; x < count; ++x)
                tapSums<1, Store>(out + x, clampedRows{src + start + x, lineStride, pos, n}, kernel.taps, R);
        }
    }
};

// Point-wise step of the gradient magnitude (the division step uses div_func of commonCUDA.h).
struct sqRoot_func {
    TARVANE_HOST_DEVICE float operator()(float x, float) const { return sqrtf(x); }
};

}  // namespace convolution
