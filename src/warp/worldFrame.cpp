#include "warp/worldFrame.h"

#include <algorithm>
#include <cmath>

namespace {

// Box sizes computed from integers and matrix entries carry rounding noise; a frame must not grow
// by a voxel because of it.
constexpr double extentTolerance = 1e-6;

}  // namespace

std::int64_t voxelsToHold(double length)
{
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(length - extentTolerance)));
}

namespace {

// Where a view lies in the world, per world axis: the range of its voxel centres and the world
// extent of one of its voxels (its cells reach half that beyond the centres).
struct worldBox {
    std::array<double, 3> centreLow{}, centreHigh{}, voxelExtent{};
    double cellLow(int d) const { return centreLow[d] - 0.5 * voxelExtent[d]; }
    double cellHigh(int d) const { return centreHigh[d] + 0.5 * voxelExtent[d]; }
};

worldBox worldBoxOf(const worldMatrix& W, const volumeExtents& dims)
{
    worldBox box;
    for (int d = 0; d < 3; ++d) {
        double low = W[4 * d + 3], high = W[4 * d + 3], voxel = 0.0;
        for (int k = 0; k < 3; ++k) {
            const double step = W[4 * d + k];
            const double span = step * static_cast<double>(dims[k] - 1);
            low += std::min(0.0, span);
            high += std::max(0.0, span);
            voxel += std::fabs(step);
        }
        box.centreLow[d] = low;
        box.centreHigh[d] = high;
        box.voxelExtent[d] = voxel;
    }
    return box;
}

}  // namespace

worldFrame outputFrameFromWorld(const std::vector<worldMatrix>& W, const std::vector<volumeExtents>& dims,
                                bool unionOfViews)
{
    worldFrame frame;
    if (W.empty() || dims.size() < W.size())
        return frame;
    const worldBox reference = worldBoxOf(W[0], dims[0]);
    for (int d = 0; d < 3; ++d) {
        const double S = reference.voxelExtent[d];
        frame.origin[d] = reference.centreLow[d] - (S - 1.0);
        frame.extents[d] = voxelsToHold(reference.centreHigh[d] - reference.centreLow[d] + S);
    }
    if (!unionOfViews)
        return frame;
    for (std::size_t j = 1; j < W.size(); ++j) {
        const worldBox box = worldBoxOf(W[j], dims[j]);
        for (int d = 0; d < 3; ++d) {
            // Whole voxels keep the union frame on view 0's grid.
            const double frameLow = frame.origin[d] - 0.5;
            const double frameHigh = frame.origin[d] + static_cast<double>(frame.extents[d]) - 0.5;
            const std::int64_t below = frameLow - box.cellLow(d) > extentTolerance ? voxelsToHold(frameLow - box.cellLow(d)) : 0;
            const std::int64_t above = box.cellHigh(d) - frameHigh > extentTolerance ? voxelsToHold(box.cellHigh(d) - frameHigh) : 0;
            frame.origin[d] -= static_cast<double>(below);
            frame.extents[d] += below + above;
        }
    }
    return frame;
}

std::array<float, 16> affineFromWorldConvention(const worldMatrix& W, const std::array<double, 3>& frameOrigin)
{
    // x, y, z order first.
    double L[3][3], t[3];
    for (int r = 0; r < 3; ++r) {
        t[r] = W[4 * r + 3] - frameOrigin[r] + 1.0;
        for (int k = 0; k < 3; ++k) {
            L[r][k] = W[4 * r + k];
            t[r] -= L[r][k];
        }
    }
    // The warp's order: y, x, z.
    static const int order[3] = {1, 0, 2};
    std::array<float, 16> A{};
    for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 3; ++k)
            A[4 * r + k] = static_cast<float>(L[order[r]][order[k]] + 0.0);
        A[4 * r + 3] = static_cast<float>(t[order[r]] + 0.0);
    }
    A[15] = 1.0f;
    return A;
}

double worldColumnLength(const worldMatrix& W, int k)
{
    return std::sqrt(W[k] * W[k] + W[4 + k] * W[4 + k] + W[8 + k] * W[8 + k]);
}
