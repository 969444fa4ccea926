// The CUDA backend against the host backend on the same inputs, where a GPU is present: the
// contrast weights (element-wise operations, reductions, separable convolution, DCT and entropy)
// and deconvolution iterations of both updates with weights and total variation (FFTs, spectral
// products, PSF placement, fused element-wise steps). Both backends sum in the same order and neither fuses multiply-adds, so the
// results differ only where library functions (powf, the logarithm, the FFTs) round differently.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "backendTest.h"
#include "randomValues.h"
#include "engine/multiviewDeconvolution.h"
#include "weights/weigthsBlurryMeasure.h"

namespace {

const std::int64_t dims[3] = {40, 24, 16};
const std::size_t voxels = 40 * 24 * 16;

struct results {
    std::vector<float> weights[2];
    std::vector<float> fused[2];  // standard, sequential
};

// Weights of two noisy views, then the views fused with those weights.
results runOn(gpu::backendKind kind)
{
    gpu::scopedBackend backend(kind);
    const std::vector<float> views[2] = {randomValues(voxels, 1, 0.0f, 100.0f), randomValues(voxels, 2, 0.0f, 100.0f)};
    results r;
    for (int v = 0; v < 2; ++v) {
        deviceArray in(views[v]), out(voxels);
        computeContrastWeights(out.data(), in.data(), dims, 3, 2.0f, true, weightPower, 0.05f);
        r.weights[v] = out.read();
    }

    std::vector<float> psf(5 * 5 * 3);
    for (std::size_t i = 0; i < psf.size(); ++i)
        psf[i] = 1.0f + float(i % 7);
    const std::int64_t psfDims[3] = {5, 5, 3};
    const std::uint32_t block[3] = {40, 24, 16};
    multiviewDeconvolution<float> engine;
    engine.setNumberOfViews(2);
    for (int v = 0; v < 2; ++v)
        engine.psf.setImage(v, psf.data(), psfDims);
    engine.allocate_workspace(block, true);
    const deconvolutionUpdate updates[2] = {deconvolutionUpdate::standard, deconvolutionUpdate::sequential};
    for (int u = 0; u < 2; ++u) {
        for (int v = 0; v < 2; ++v) {
            engine.img.setImage(v, views[v].data(), dims);
            engine.weights.setImage(v, r.weights[v].data(), dims);
        }
        engine.allocate_workspace(5.0f, true);
        engine.deconvolution_LR_TV(3, 0.006f, updates[u]);
        engine.estimate.copyDeviceToHost(0);
        r.fused[u].assign(engine.estimate.host(0), engine.estimate.host(0) + voxels);
    }
    return r;
}

void expectClose(const std::vector<float>& cuda, const std::vector<float>& host, double tolerance, const char* what)
{
    ASSERT_EQ(cuda.size(), host.size());
    const double scale = std::abs(*std::max_element(host.begin(), host.end(), [](float a, float b) {
        return std::abs(a) < std::abs(b);
    }));
    for (std::size_t i = 0; i < host.size(); ++i)
        ASSERT_NEAR(cuda[i], host[i], tolerance * scale) << what << " at voxel " << i;
}

}  // namespace

TEST(BackendAgreement, CudaMatchesHost)
{
    if (gpu::deviceListKind() != gpu::backendKind::cuda)
        GTEST_SKIP() << "no usable CUDA GPU";
    const results host = runOn(gpu::backendKind::host), cuda = runOn(gpu::backendKind::cuda);
    for (int v = 0; v < 2; ++v)
        expectClose(cuda.weights[v], host.weights[v], 1e-5, "weights");
    expectClose(cuda.fused[0], host.fused[0], 1e-4, "fused volume, standard update");
    expectClose(cuda.fused[1], host.fused[1], 1e-4, "fused volume, sequential update");
}
