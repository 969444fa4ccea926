#include "warp/psfInFrame.h"

#include <algorithm>
#include <cmath>

#include "warp/affineTransform.h"
#include "warp/worldFrame.h"

void psfIntoFrame(const float* psf, const std::int64_t dims[3], const double L[3][3], std::vector<float>& out,
                  std::int64_t outDims[3])
{
    for (int d = 0; d < 3; ++d) {
        double extent = 0.0;
        for (int k = 0; k < 3; ++k)
            extent += std::fabs(L[d][k]) * static_cast<double>(dims[k]);
        const std::int64_t n = voxelsToHold(extent);
        outDims[d] = n % 2 == 1 ? n : n + 1;
    }
    // p = L (v - c_view) + c_frame, as a world matrix into a frame at the origin.
    worldMatrix W{};
    for (int r = 0; r < 3; ++r) {
        double t = static_cast<double>((outDims[r] - 1) / 2);
        for (int k = 0; k < 3; ++k) {
            W[4 * r + k] = L[r][k];
            t -= L[r][k] * static_cast<double>(dims[k] / 2);
        }
        W[4 * r + 3] = t;
    }
    const std::array<float, 16> A = affineFromWorldConvention(W, {0.0, 0.0, 0.0});
    out.assign(static_cast<std::size_t>(outDims[0] * outDims[1] * outDims[2]), 0.0f);
    affineWarpCropping(psf, out.data(), dims, outDims, A.data(), interpModeCubicZero);
    double sum = 0.0;
    for (float& v : out) {
        v = std::max(v, 0.0f);
        sum += v;
    }
    if (sum > 0.0)
        for (float& v : out)
            v = static_cast<float>(v / sum);
}

namespace {

// weights[q * n + v]: the share of fine voxel v (cell v - 1/2 ... v + 1/2) inside coarse voxel q
// (box of width f centred at c + (q - C) f), for n fine voxels centred at c = n / 2 and outN coarse
// ones centred at C = (outN - 1) / 2.
std::vector<double> cellOverlaps(std::int64_t n, std::int64_t outN, double f)
{
    std::vector<double> weights(static_cast<std::size_t>(n * outN), 0.0);
    const double c = static_cast<double>(n / 2), C = static_cast<double>((outN - 1) / 2);
    for (std::int64_t q = 0; q < outN; ++q) {
        const double lo = c + (q - C) * f - f / 2.0, hi = lo + f;
        for (std::int64_t v = 0; v < n; ++v)
            weights[static_cast<std::size_t>(q * n + v)] =
                std::max(0.0, std::min(hi, v + 0.5) - std::max(lo, v - 0.5));
    }
    return weights;
}

}  // namespace

void psfCoarsened(const float* psf, const std::int64_t dims[3], double f, std::vector<float>& out,
                  std::int64_t outDims[3])
{
    std::vector<std::vector<double>> weights(3);
    for (int d = 0; d < 3; ++d) {
        // Half the coarse extent, in coarse voxels, that holds the fine cells on the longer side.
        const double reach = (static_cast<double>(std::max(dims[d] / 2, dims[d] - 1 - dims[d] / 2)) + 0.5) / f;
        outDims[d] = 2 * static_cast<std::int64_t>(std::ceil(reach - 0.5)) + 1;
        weights[d] = cellOverlaps(dims[d], outDims[d], f);
    }
    // One axis at a time: x, then y, then z.
    std::vector<double> current(psf, psf + dims[0] * dims[1] * dims[2]);
    std::int64_t extents[3] = {dims[0], dims[1], dims[2]};
    for (int d = 0; d < 3; ++d) {
        std::int64_t next[3] = {extents[0], extents[1], extents[2]};
        next[d] = outDims[d];
        std::vector<double> reduced(static_cast<std::size_t>(next[0] * next[1] * next[2]), 0.0);
        const std::int64_t stride = d == 0 ? 1 : d == 1 ? extents[0] : extents[0] * extents[1];
        const double* w = weights[d].data();
        for (std::int64_t z = 0; z < next[2]; ++z)
            for (std::int64_t y = 0; y < next[1]; ++y)
                for (std::int64_t x = 0; x < next[0]; ++x) {
                    std::int64_t fine[3] = {x, y, z};
                    const std::int64_t q = fine[d];
                    fine[d] = 0;
                    const std::int64_t base = fine[0] + extents[0] * (fine[1] + extents[1] * fine[2]);
                    double sum = 0.0;
                    for (std::int64_t v = 0; v < extents[d]; ++v)
                        sum += w[q * extents[d] + v] * current[static_cast<std::size_t>(base + v * stride)];
                    reduced[static_cast<std::size_t>(x + next[0] * (y + next[1] * z))] = sum;
                }
        current.swap(reduced);
        std::copy(next, next + 3, extents);
    }
    double sum = 0.0;
    for (double v : current)
        sum += v;
    out.resize(current.size());
    for (std::size_t i = 0; i < current.size(); ++i)
        out[i] = static_cast<float>(sum > 0.0 ? current[i] / sum : current[i]);
}
