// The fusion steps for Python on float32 arrays of shape (z, y, x), C-ordered: the same memory
// layout as the library's volumes (x fastest, extents x, y, z), so only the order of extents is
// turned round here. Matrices are the 16 numbers of the parameter file's A, row by row. Each step
// runs with the GIL released, through libraryCall (one at a time, lines collected, refusals raised).
#include "bindings.h"
#include "libraryCall.h"

#include "backend/error.h"
#include "pipeline/driverSteps.h"
#include "pipeline/heldViewsFusion.h"
#include "pipeline/zSlabPartition.h"
#include "warp/affineTransform.h"

#include <nanobind/ndarray.h>
#include <nanobind/stl/array.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nb = nanobind;

namespace tarvane::python {

namespace {

using volumeArray = nb::ndarray<const float, nb::ndim<3>, nb::c_contig, nb::device::cpu>;
using matrix = std::vector<float>;

std::array<std::int64_t, 3> extentsOf(const volumeArray& a)
{
    return {static_cast<std::int64_t>(a.shape(2)), static_cast<std::int64_t>(a.shape(1)),
            static_cast<std::int64_t>(a.shape(0))};
}

// Copies of the arrays as the volumes of a container, in order.
void hold(multiviewImage<float>& volumes, const std::vector<volumeArray>& arrays)
{
    volumes.resize(arrays.size());
    for (std::size_t i = 0; i < arrays.size(); ++i)
        volumes.setImage(i, arrays[i].data(), extentsOf(arrays[i]).data());
}

// A volume of extents (x, y, z) handed to Python as a float32 array of shape (z, y, x) that owns it.
nb::ndarray<nb::numpy, float, nb::ndim<3>> toArray(std::unique_ptr<float[]> values, const std::uint32_t dims[3])
{
    nb::capsule owner(values.get(), [](void* data) noexcept { delete[] static_cast<float*>(data); });
    const std::size_t shape[3] = {dims[2], dims[1], dims[0]};
    return nb::ndarray<nb::numpy, float, nb::ndim<3>>(values.release(), 3, shape, owner);
}

nb::ndarray<nb::numpy, float, nb::ndim<3>> takeView(multiviewImage<float>& volumes, std::size_t i)
{
    const viewDims& d = volumes.dims(i);
    const std::uint32_t dims[3] = {static_cast<std::uint32_t>(d.dims[0]), static_cast<std::uint32_t>(d.dims[1]),
                                   static_cast<std::uint32_t>(d.dims[2])};
    const std::uint64_t n = volumes.numElements(i);
    auto values = allocateHostArray<float>(n, "the weights");
    std::copy(volumes.host(i), volumes.host(i) + n, values.get());
    return toArray(std::move(values), dims);
}

struct settings {
    std::int32_t numIter;
    float lambdaTV;
    float background;
    float threshold;
};

// A run on the views, PSFs and matrices given, its devices found.
void prepareRun(fusionRun& r, const libraryCall& call, const std::vector<volumeArray>& views,
                const std::vector<volumeArray>& psfs, const std::vector<matrix>& matrices, const settings& s)
{
    runParameters& p = r.parameters;
    p.numViews = static_cast<std::int32_t>(views.size());
    p.A = matrices;
    p.anisotropyZ = anisotropyZfromAffine(p.A);
    p.numIter = s.numIter;
    p.lambdaTV = s.lambdaTV;
    p.imBackground = s.background;
    p.weightThreshold = s.threshold;
    call.check(findDevices(r, 0));
    hold(r.full_img, views);
    hold(r.full_psf, psfs);
    for (int i = 0; i < p.numViews; ++i)
        call.check(checkPSFSum(r, i, ""));
}

nb::tuple fuse(const std::vector<volumeArray>& views, const std::vector<volumeArray>& psfs,
               const std::vector<matrix>& matrices, std::int32_t numIter, float lambdaTV, float background,
               float threshold, bool contrastWeights, nb::object progress)
{
    fusionRun r;
    r.progress = pythonProgress(std::move(progress));
    std::int64_t frame[3];
    std::vector<std::string> warnings;
    {
        nb::gil_scoped_release released;
        libraryCall call;
        prepareRun(r, call, views, psfs, matrices, settings{numIter, lambdaTV, background, threshold});
        heldViewsOptions options;
        options.contrastWeights = contrastWeights;
        call.check(fuseHeldViews(r, frame, options));
        warnings = call.output().warnings();
    }
    issueWarnings(warnings);
    return nb::make_tuple(toArray(std::move(r.result.J), r.result.Jsize), nb::make_tuple(frame[2], frame[1], frame[0]));
}

nb::ndarray<nb::numpy, float, nb::ndim<3>> deconvolve(const std::vector<volumeArray>& views,
                                                      const std::vector<volumeArray>& psfs,
                                                      const std::optional<std::vector<volumeArray>>& weights,
                                                      std::int32_t numIter, float lambdaTV, float background,
                                                      nb::object progress)
{
    fusionRun r;
    r.progress = pythonProgress(std::move(progress));
    {
        nb::gil_scoped_release released;
        libraryCall call;
        prepareRun(r, call, views, psfs, {}, settings{numIter, lambdaTV, background, 0.0f});
        if (weights)
            hold(r.full_weights, *weights);
        call.check(deconvolveHeldViews(r));
    }
    return toArray(std::move(r.result.J), r.result.Jsize);
}

nb::ndarray<nb::numpy, float, nb::ndim<3>> contrastWeightsOf(const volumeArray& view, float zScale, float threshold)
{
    fusionRun r;
    {
        nb::gil_scoped_release released;
        libraryCall call;
        r.parameters.numViews = 1;
        r.parameters.anisotropyZ = zScale;
        r.parameters.weightThreshold = threshold;
        call.check(findDevices(r, 0));
        call.check(checkZScaleForWeights(zScale));
        hold(r.full_img, {view});
        contrastWeights(r).calculateWeightsAllViews(r.devices.GPUinfo);
    }
    return takeView(r.full_weights, 0);
}

nb::ndarray<nb::numpy, float, nb::ndim<3>> warp(const volumeArray& volume, const matrix& A,
                                                const std::array<std::uint32_t, 3>& shape, int interpMode)
{
    const std::array<std::int64_t, 3> srcDims = extentsOf(volume);
    const std::uint32_t dims[3] = {shape[2], shape[1], shape[0]};
    const std::int64_t outDims[3] = {dims[0], dims[1], dims[2]};
    std::unique_ptr<float[]> values;
    {
        nb::gil_scoped_release released;
        libraryCall call;
        values = allocateHostArray<float>(std::uint64_t(dims[0]) * dims[1] * dims[2], "the warped volume");
        call.check(affineWarp3D(volume.data(), values.get(), srcDims.data(), outDims, A.data(), interpMode));
    }
    return toArray(std::move(values), dims);
}

// How tarvane_slabs cuts the output frame of these views and PSFs into slabs of blockZsize planes.
nb::dict planSlabs(const std::array<std::int64_t, 3>& view0Shape, const std::vector<std::array<std::int64_t, 3>>& psfShapes,
                   float zScale, std::int32_t blockZsize)
{
    fusionRun r;
    std::int64_t outDims[3];
    {
        libraryCall call;
        const std::int64_t view0[3] = {view0Shape[2], view0Shape[1], view0Shape[0]};
        call.check(outputFrameExtents(view0, zScale, outDims));
    }
    const std::int64_t frame[3] = {outDims[0], outDims[1], outDims[2]};
    r.full_psf.resize(psfShapes.size());
    std::int64_t maxPSFz = 0;
    for (std::size_t i = 0; i < psfShapes.size(); ++i) {
        viewDims record;
        record.ndims = 3;
        for (int d = 0; d < 3; ++d)
            record.dims[d] = psfShapes[i][2 - d];
        r.full_psf.setDims(i, record);
        maxPSFz = std::max(maxPSFz, record.dims[2]);
    }
    roundOutputFrame(r, outDims);
    const std::int64_t block = floorToGoodFFTsize(static_cast<std::uint32_t>(blockZsize));
    const std::int64_t halfPadding = slabHalfPadding(maxPSFz);
    const std::int64_t chunk = slabChunkSize(outDims[2], block, halfPadding);
    nb::list slabs;
    for (const zSlab& s : planZSlabs(outDims[2], chunk, halfPadding))
        slabs.append(nb::make_tuple(s.zStart, s.zNext, s.lowerBound, s.upperBound, s.blockOffset));
    nb::dict plan;
    plan["frame"] = nb::make_tuple(frame[2], frame[1], frame[0]);
    plan["shape"] = nb::make_tuple(outDims[2], outDims[1], outDims[0]);
    plan["block_z_size"] = block;
    plan["half_padding"] = halfPadding;
    plan["chunk"] = chunk;
    plan["depth"] = slabDepth(outDims[2], block);
    plan["slabs"] = slabs;
    return plan;
}

}  // namespace

void bindFusion(nb::module_& module)
{
    module.attr("LAMBDA_TV_BOUND") = lambdaTVbound;
    module.attr("INTERP_CUBIC") = static_cast<int>(interpModeCubicZero);
    module.attr("INTERP_LINEAR") = static_cast<int>(interpModeTrilinearZero);
    module.def(
        "z_scale", [](const std::vector<matrix>& matrices) { return anisotropyZfromAffine(matrices); },
        nb::arg("matrices"), "The output frame's z scale the matrices give, as the parameter file's give it.");
    module.def("plan_slabs", &planSlabs, nb::arg("view0_shape"), nb::arg("psf_shapes"), nb::arg("z_scale"),
               nb::arg("block_z_size"),
               "The output frame, its FFT-friendly shape and its slabs (z_start, z_next, lower, upper, offset) "
               "as tarvane_slabs plans them.");
    module.def("fuse", &fuse, nb::arg("views"), nb::arg("psfs"), nb::arg("matrices"), nb::arg("num_iter"),
               nb::arg("lambda_tv"), nb::arg("background"), nb::arg("threshold"), nb::arg("weights"),
               nb::arg("progress").none(),
               "(result, frame): the fused volume in the rounded output frame and the frame's shape (z, y, x).");
    module.def("deconvolve", &deconvolve, nb::arg("views"), nb::arg("psfs"), nb::arg("weights").none(),
               nb::arg("num_iter"), nb::arg("lambda_tv"), nb::arg("background"), nb::arg("progress").none(),
               "Block-wise multi-view deconvolution of views in one frame.");
    module.def("contrast_weights", &contrastWeightsOf, nb::arg("view"), nb::arg("z_scale"), nb::arg("threshold"),
               "The contrast weights of one view.");
    module.def("warp", &warp, nb::arg("volume"), nb::arg("matrix"), nb::arg("shape"), nb::arg("interp_mode"),
               "The volume warped by the matrix into an array of the shape (z, y, x).");
}

}  // namespace tarvane::python
