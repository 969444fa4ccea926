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
