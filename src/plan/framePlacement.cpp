#include "plan/framePlacement.h"

#include <cmath>
#include <iostream>

#include "warp/worldFrame.h"

int outputFrameExtents(const std::int64_t referenceDims[3], float anisotropyZ, std::int64_t outDims[3])
{
    const float depth = std::ceil(static_cast<float>(referenceDims[2]) * anisotropyZ);
    // A zero, negative or absurd z scale would size every warped volume from garbage.
    if (!(depth >= 1.0f && depth <= 2147483647.0f)) {
        std::cout << "ERROR: z scale " << anisotropyZ << " of the reference view gives no usable output depth"
                  << std::endl;
        return 3;
    }
    outDims[0] = referenceDims[0];
    outDims[1] = referenceDims[1];
    outDims[2] = static_cast<std::int64_t>(depth);
    return 0;
}

namespace {

// The world frame of the views' affine matrices (p.worldMatrices()).
worldFrame worldFrameOfViews(const runParameters& p, const std::vector<std::array<std::int64_t, 3>>& viewExtents)
{
    if (p.frame == outputFrameKind::box)
        return *p.outputBox;
    return outputFrameFromWorld(p.affine, std::vector<volumeExtents>(viewExtents.begin(), viewExtents.end()),
                                p.frame == outputFrameKind::unionOfViews);
}

}  // namespace

int placeOutputFrame(runParameters& p, const std::vector<std::array<std::int64_t, 3>>& viewExtents,
                     std::int64_t outDims[3])
{
    if (!p.worldMatrices())
        return outputFrameExtents(viewExtents[0].data(), p.anisotropyZ, outDims);
    for (int j = 0; j < p.numViews; ++j) {
        double L[3][3];
        linearPartInFrame(p, j, L);
        const double det = L[0][0] * (L[1][1] * L[2][2] - L[1][2] * L[2][1]) -
                           L[0][1] * (L[1][0] * L[2][2] - L[1][2] * L[2][0]) +
                           L[0][2] * (L[1][0] * L[2][1] - L[1][1] * L[2][0]);
        if (!(std::fabs(det) >= 1e-8)) {
            std::cout << "ERROR: view " << j << ": the 3 x 3 part of its affine matrix is singular" << std::endl;
            return 2;
        }
    }
    const worldFrame frame = worldFrameOfViews(p, viewExtents);
    std::cout << "Output frame: " << frame.extents[0] << " x " << frame.extents[1] << " x " << frame.extents[2]
              << " voxels, voxel 0 at world (" << frame.origin[0] << ", " << frame.origin[1] << ", "
              << frame.origin[2] << ")" << std::endl;
    for (int d = 0; d < 3; ++d) {
        // The block sizing and the files count extents in 32 bits.
        if (frame.extents[d] > 2147483647) {
            std::cout << "ERROR: the output frame of " << frame.extents[0] << " x " << frame.extents[1] << " x "
                      << frame.extents[2] << " voxels is too large" << std::endl;
            return statusDataRefused;
        }
        outDims[d] = frame.extents[d];
    }
    for (int j = 0; j < p.numViews; ++j) {
        const std::array<float, 16> A = affineFromWorldConvention(p.affine[j], frame.origin);
        p.A[j].assign(A.begin(), A.end());
    }
    return 0;
}

void outputVoxelSize(const runParameters& p, const float viewZeroVoxelSize[3], float voxelSize[3])
{
    if (!p.worldMatrices()) {
        for (int d = 0; d < 3; ++d)
            voxelSize[d] = viewZeroVoxelSize[d];
        voxelSize[2] /= p.anisotropyZ;
        return;
    }
    const worldMatrix& W0 = p.affine[0];
    for (int d = 0; d < 3; ++d) {
        int k = 0;
        for (int c = 1; c < 3; ++c)
            if (std::fabs(W0[4 * d + c]) > std::fabs(W0[4 * d + k]))
                k = c;
        const double viewVoxel = p.datasetVoxelSize ? (*p.datasetVoxelSize)[k] : viewZeroVoxelSize[k];
        voxelSize[d] = static_cast<float>(viewVoxel / worldColumnLength(W0, k));
    }
}
