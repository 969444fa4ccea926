// The fusion steps for Python on float32 arrays of shape (z, y, x), C-ordered: the same memory
// layout as the library's volumes (x fastest, extents x, y, z), so only the order of extents is
// turned round here. A view's matrix is given as the parameter file gives it: the 16 numbers of A,
// or with world set the 12 of affine (warp/worldFrame.h). Each step runs with the GIL released,
// through libraryCall (one at a time, warnings collected; refusals arrive as tarvane::error).
#include "bindings.h"
#include "libraryCall.h"

#include "backend/error.h"
#include "pipeline/driverOutputs.h"
#include "pipeline/driverSteps.h"
#include "pipeline/heldViewsFusion.h"
#include "pipeline/runCheck.h"
#include "plan/runPlan.h"
#include "warp/affineTransform.h"
#include "warp/worldFrame.h"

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
#include <sstream>
#include <stdexcept>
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

// The deconvolution's path and iterations as Python names them.
struct deconvolutionChoice {
    std::optional<std::int32_t> numIter;  // none: the path's default
    bool numIterAuto;                     // num_iter="auto"
    deconvolutionUpdate update;
    backProjectorKind backProjector;
};

struct settings {
    deconvolutionChoice deconvolution;
    float lambdaTV;
    float background;
    float threshold;
};

// Where a cut axis overlaps, as the parameter file's overlap, guard (automaticPlanes: "auto") and
// blockPlanes (0: no cap).
struct cutSettings {
    std::int32_t overlap = automaticPlanes;
    std::int32_t guard = automaticPlanes;
    std::int32_t blockPlanes = 0;

    void applyTo(runParameters& p) const
    {
        p.overlap = overlap;
        p.guard = guard;
        p.blockPlanes = blockPlanes;
    }
};

using zyxSize = std::array<float, 3>;

// How the views lie in the output frame and what frame that is.
struct geometry {
    std::vector<matrix> matrices;
    bool world;              // matrices are affine (12 numbers), not A (16)
    bool unionFrame;         // with world: the frame holds every view, not only view 0
    bool psfsInViewFrame;    // the PSFs are sampled like their views
    std::optional<zyxSize> view0VoxelSize;  // (z, y, x) in micrometres, when known
    std::optional<float> outputVoxelSize;   // the output element's voxelSize
};

// View 0's voxel size as the plan takes it (x, y, z).
statedVoxelSize viewZeroOf(const geometry& g)
{
    if (!g.view0VoxelSize)
        return statedVoxelSize{};
    const zyxSize& v = *g.view0VoxelSize;
    return statedVoxelSize{{v[2], v[1], v[0]}, true};
}

// The output voxel (z, y, x) of a plan; none when it is in the frame's own voxels.
std::optional<zyxSize> outputVoxelOf(const runPlan& plan)
{
    if (!plan.voxelSizeStated)
        return std::nullopt;
    return zyxSize{plan.voxelSize[2], plan.voxelSize[1], plan.voxelSize[0]};
}

// The parameter record of views with these matrices.
void setMatrices(runParameters& p, const geometry& g)
{
    p.numViews = static_cast<std::int32_t>(g.matrices.size());
    p.A.clear();
    p.affine.clear();
    for (const matrix& m : g.matrices) {
        if (g.world) {
            worldMatrix W{};
            std::copy(m.begin(), m.end(), W.begin());
            p.affine.push_back(W);
            p.A.emplace_back();
        } else {
            p.A.push_back(m);
        }
    }
    p.frame = g.unionFrame ? outputFrameKind::unionOfViews : outputFrameKind::view0;
    p.psfInViewFrame.assign(g.matrices.size(), g.psfsInViewFrame);
    p.anisotropyZ = anisotropyZfromMatrices(p);
    p.outputVoxelSize = g.outputVoxelSize.value_or(0.0f);
}

// A run on the views, PSFs and matrices given, its devices found and its PSFs prepared.
void prepareRun(fusionRun& r, const std::vector<volumeArray>& views,
                const std::vector<volumeArray>& psfs, const geometry& g, const settings& s)
{
    runParameters& p = r.parameters;
    setMatrices(p, g);
    // deconvolve's views are in one frame already: they come without matrices.
    p.numViews = static_cast<std::int32_t>(views.size());
    p.psfInViewFrame.assign(views.size(), g.psfsInViewFrame);
    const deconvolutionChoice& d = s.deconvolution;
    p.update = d.update;
    p.backProjection.kind = d.backProjector;
    p.numIterAuto = d.numIterAuto;
    p.numIter = iterationsToRun(d.numIter, d.numIterAuto, d.update, d.backProjector);
    p.lambdaTV = s.lambdaTV;
    p.imBackground = s.background;
    p.weightThreshold = s.threshold;
    findDevices(r, 0);
    // Before the PSFs are prepared: they are integrated over a coarser frame's voxels.
    settleCoarsening(p, viewZeroOf(g));
    hold(r.full_img, views);
    hold(r.full_psf, psfs);
    for (int i = 0; i < static_cast<int>(psfs.size()); ++i)
        preparePSF(r, i, "");
}

nb::tuple fuse(const std::vector<volumeArray>& views, const std::vector<volumeArray>& psfs, const geometry& g,
               const deconvolutionChoice& deconvolution, float lambdaTV, float background, float threshold,
               bool contrastWeights,
               nb::object progress, const cutSettings& cuts)
{
    fusionRun r;
    r.progress = pythonProgress(std::move(progress));
    std::int64_t frame[3];
    std::vector<std::string> warnings;
    {
        nb::gil_scoped_release released;
        const libraryCall call;
        prepareRun(r, views, psfs, g, settings{deconvolution, lambdaTV, background, threshold});
        cuts.applyTo(r.parameters);
        planSource source = heldSource(r, contrastWeights);
        source.viewZeroVoxelSize = [&g] { return viewZeroOf(g); };
        planWholeVolume(r.parameters, source, r.plan);
        // The warnings --check gives, then those of the steps.
        warnings = planWarnings(r, planWarningOptions{"psf_frame"});
        heldViewsOptions options;
        options.contrastWeights = contrastWeights;
        fuseHeldViews(r, options);
        std::copy(r.plan.frame.begin(), r.plan.frame.end(), frame);
        const std::vector<std::string> stepWarnings = call.warnings();
        warnings.insert(warnings.end(), stepWarnings.begin(), stepWarnings.end());
    }
    issueWarnings(warnings);
    const std::array<double, 3>& origin = r.plan.worldOrigin;
    return nb::make_tuple(toArray(std::move(r.result.J), r.result.Jsize), nb::make_tuple(frame[2], frame[1], frame[0]),
                          nb::make_tuple(origin[2], origin[1], origin[0]), outputVoxelOf(r.plan));
}

nb::ndarray<nb::numpy, float, nb::ndim<3>> deconvolve(const std::vector<volumeArray>& views,
                                                      const std::vector<volumeArray>& psfs,
                                                      const std::optional<std::vector<volumeArray>>& weights,
                                                      const deconvolutionChoice& deconvolution, float lambdaTV,
                                                      float background,
                                                      nb::object progress,
                                                      std::optional<std::array<std::int64_t, 2>> observedPlanesZ,
                                                      const cutSettings& cuts)
{
    fusionRun r;
    r.progress = pythonProgress(std::move(progress));
    std::vector<std::string> warnings;
    {
        nb::gil_scoped_release released;
        const libraryCall call;
        prepareRun(r, views, psfs, geometry{{}, false, false, false, {}, {}},
                   settings{deconvolution, lambdaTV, background, 0.0f});
        if (weights)
            hold(r.full_weights, *weights);
        cuts.applyTo(r.parameters);
        if (observedPlanesZ)
            r.slabData = observedPlanes{(*observedPlanesZ)[0], (*observedPlanesZ)[1]};
        deconvolveHeldViews(r);
        warnings = call.warnings();
    }
    issueWarnings(warnings);
    return toArray(std::move(r.result.J), r.result.Jsize);
}

nb::ndarray<nb::numpy, float, nb::ndim<3>> contrastWeightsOf(const volumeArray& view, float zScale, float threshold)
{
    fusionRun r;
    std::vector<std::string> warnings;
    {
        nb::gil_scoped_release released;
        const libraryCall call;
        r.parameters.numViews = 1;
        r.parameters.anisotropyZ = zScale;
        r.parameters.weightThreshold = threshold;
        findDevices(r, 0);
        checkZScaleForWeights(zScale);
        hold(r.full_img, {view});
        contrastWeights(r).calculateWeightsAllViews(r.devices.GPUinfo);
        warnings = call.warnings();
    }
    issueWarnings(warnings);
    return takeView(r.full_weights, 0);
}

nb::ndarray<nb::numpy, float, nb::ndim<3>> warp(const volumeArray& volume, const matrix& A, bool crop,
                                                const std::array<std::uint32_t, 3>& shape, int interpMode,
                                                std::optional<std::array<std::uint32_t, 2>> planes)
{
    const std::array<std::int64_t, 3> srcDims = extentsOf(volume);
    const std::int64_t outDims[3] = {shape[2], shape[1], shape[0]};
    const std::uint32_t z0 = planes ? (*planes)[0] : 0, z1 = planes ? (*planes)[1] : shape[0];
    if (z0 > z1 || z1 > shape[0])
        throw nb::value_error("planes must be (first, end) with first <= end <= the shape's z extent");
    const std::uint32_t dims[3] = {shape[2], shape[1], z1 - z0};
    std::unique_ptr<float[]> values;
    {
        nb::gil_scoped_release released;
        const libraryCall call;
        values = allocateHostArray<float>(std::uint64_t(dims[0]) * dims[1] * dims[2], "the warped volume");
        if (!crop)
            refuseSmallerOutput(srcDims.data(), outDims);
        const voxelBox whole{{0, 0, 0}, {srcDims[0], srcDims[1], srcDims[2]}};
        affineWarpRegion(volume.data(), whole, values.get(), srcDims.data(), outDims, z0, z1, A.data(), interpMode);
    }
    return toArray(std::move(values), dims);
}

// The output frame's voxel size (z, y, x) for view 0's and the output voxel size of the geometry,
// as the programs' output element has it; none when view 0's is not known (the result is then in
// its own voxels).
std::optional<zyxSize> outputVoxelSizeOf(const geometry& g)
{
    runParameters p;
    setMatrices(p, g);
    statedVoxelSize out;
    {
        nb::gil_scoped_release released;
        const libraryCall call;
        settleCoarsening(p, viewZeroOf(g));
        out = outputVoxelSize(p, viewZeroOf(g));
    }
    if (!out.stated)
        return std::nullopt;
    return zyxSize{out.size[2], out.size[1], out.size[0]};
}

// tarvane_slabs' plan for these views (shapes only) and PSFs: the output frame and its slabs, the
// views' A in it, and the PSFs as the deconvolution takes them; the same steps and refusals.
nb::dict planSlabFusion(const std::vector<std::array<std::int64_t, 3>>& viewShapes,
                        const std::vector<volumeArray>& psfs, const geometry& g, std::int32_t blockZsize,
                        const cutSettings& cuts, const std::vector<std::string>& viewFiles, nb::object readPlanes)
{
    fusionRun r;
    runParameters& p = r.parameters;
    std::vector<std::string> warnings;
    {
        nb::gil_scoped_release released;
        const libraryCall call;
        setMatrices(p, g);
        p.blockZsize = blockZsize;
        cuts.applyTo(p);
        planSource source = heldSource(r, true);
        source.viewZeroVoxelSize = [&g] { return viewZeroOf(g); };
        source.devices = [&r](std::vector<GPUrecord>& devices) {
            findDevices(r, 0);
            devices = r.devices.GPUinfo;
        };
        source.view = [&viewShapes](int j, volumeExtents& extents) {
            extents = {viewShapes[j][2], viewShapes[j][1], viewShapes[j][0]};
        };
        source.psf = [&r](int j, volumeExtents& extents) {
            preparePSF(r, j, "");
            const std::int64_t* d = r.full_psf.dims(static_cast<std::size_t>(j)).dims;
            extents = {d[0], d[1], d[2]};
        };
        hold(r.full_psf, psfs);
        planSlabs(p, source, r.plan);
        // The views stay with the caller: the registration check reads the planes it needs.
        const viewPlanesOf planes = [&](int j, std::int64_t z0, std::int64_t z1, float* out) {
            nb::gil_scoped_acquire held;
            const volumeArray read = nb::cast<volumeArray>(readPlanes(j, z0, z1));
            std::copy(read.data(), read.data() + read.size(), out);
        };
        // Files are read coarsely by the library itself (the plan read only their shapes).
        p.imgFilename = viewFiles;
        // The plan's own warnings, then those --check gives: the caller issues them.
        warnings = call.warnings();
        const std::vector<std::string> checked =
            planWarnings(r, planWarningOptions{"psf_frame", true, readPlanes.is_none() ? viewPlanesOf{} : planes});
        warnings.insert(warnings.end(), checked.begin(), checked.end());
    }
    const runPlan& planned = r.plan;
    nb::list slabs, matrices, preparedPSFs;
    for (const plannedSlab& planned : planned.slabs) {
        const zSlab& s = planned.slab;
        nb::list runs;
        for (const planeRun& run : planeRuns(s.lowerBound, s.upperBound, r.plan.outDims[2]))
            runs.append(nb::make_tuple(run.first, run.count, run.dataOffset));
        slabs.append(nb::make_tuple(s.zStart, s.zNext, s.numPlanes(), s.blockOffset, runs));
    }
    for (int i = 0; i < p.numViews; ++i) {
        matrices.append(nb::cast(p.A[i]));
        preparedPSFs.append(takeView(r.full_psf, i));
    }
    nb::dict plan;
    plan["frame"] = nb::make_tuple(planned.frame[2], planned.frame[1], planned.frame[0]);
    plan["shape"] = nb::make_tuple(planned.outDims[2], planned.outDims[1], planned.outDims[0]);
    plan["depth"] = planned.slabDepth;
    plan["guard"] = planned.slabGuard;
    plan["slabs"] = slabs;
    plan["matrices"] = matrices;
    plan["crop"] = p.viewsCropped();
    plan["psfs"] = preparedPSFs;
    plan["z_scale"] = planned.zScale;
    plan["origin"] = nb::make_tuple(planned.worldOrigin[2], planned.worldOrigin[1], planned.worldOrigin[0]);
    plan["voxel_size"] = outputVoxelOf(planned);
    plan["warnings"] = warnings;
    return plan;
}

// --check of a parameter file for a driver: (status, every line of the report).
nb::tuple checkParameterFile(const std::string& parameterFile, const std::string& program)
{
    if (program != "tarvane" && program != "tarvane_slabs")
        throw nb::value_error(("program must be \"tarvane\" or \"tarvane_slabs\", not \"" + program + "\"").c_str());
    const bool slabs = program == "tarvane_slabs";
    std::ostringstream report;
    int status = 0;
    {
        nb::gil_scoped_release released;
        // Its warnings and refusals are lines of the report, as the program prints them; so are the
        // informational lines of the steps it runs.
        const libraryCall call(&report);
        status = checkRun(parameterFile, 0, slabs ? checkedDriver::slabs : checkedDriver::wholeVolume,
                          [slabs](const runParameters& p, const std::string& file, std::size_t numSlabs) {
                              return slabs ? slabOutputs(p, file, numSlabs) : wholeVolumeOutputs(p, file);
                          },
                          report);
    }
    return nb::make_tuple(status, report.str());
}

}  // namespace

void bindFusion(nb::module_& module)
{
    nb::class_<geometry>(module, "Geometry", "How views lie in the output frame (see tarvane.fuse).")
        .def(
            "__init__",
            [](geometry* g, std::vector<matrix> matrices, bool world, bool unionFrame, bool psfsInViewFrame,
               std::optional<zyxSize> view0VoxelSize, std::optional<float> outputVoxelSize) {
                new (g) geometry{std::move(matrices), world, unionFrame, psfsInViewFrame, view0VoxelSize,
                                 outputVoxelSize};
            },
            nb::arg("matrices"), nb::arg("world"), nb::arg("union_frame"), nb::arg("psfs_in_view_frame"),
            nb::arg("view0_voxel_size").none() = nb::none(), nb::arg("output_voxel_size").none() = nb::none());
    nb::class_<cutSettings>(module, "CutSettings",
                            "Overlap and guard of a cut axis in planes (-1: auto) and the cap on a block's length "
                            "(0: none).")
        .def(
            "__init__",
            [](cutSettings* c, std::int32_t overlap, std::int32_t guard, std::int32_t blockPlanes) {
                new (c) cutSettings{overlap, guard, blockPlanes};
            },
            nb::arg("overlap"), nb::arg("guard"), nb::arg("block_planes"));
    nb::class_<deconvolutionChoice>(module, "Deconvolution",
                                    "The deconvolution's update, back projector and iterations (see tarvane.fuse).")
        .def(
            "__init__",
            [](deconvolutionChoice* d, std::optional<std::int32_t> numIter, bool automatic, const std::string& update,
               const std::string& backProjector) {
                const std::optional<deconvolutionUpdate> u = deconvolutionUpdateNamed(update);
                const std::optional<backProjectorKind> b = backProjectorNamed(backProjector);
                if (!u || !b)
                    throw std::invalid_argument("unknown update '" + update + "' or back projector '" + backProjector +
                                                "'");
                new (d) deconvolutionChoice{numIter, automatic, *u, *b};
            },
            nb::arg("num_iter").none(), nb::arg("auto"), nb::arg("update"), nb::arg("back_projector"))
        .def_prop_ro("iterations", [](const deconvolutionChoice& d) {
            return iterationsToRun(d.numIter, d.numIterAuto, d.update, d.backProjector);
        }, "The iterations a run takes (with auto: the cap).");
    module.attr("LAMBDA_TV_BOUND") = lambdaTVbound;
    module.attr("INTERP_CUBIC") = static_cast<int>(interpModeCubicZero);
    module.attr("INTERP_LINEAR") = static_cast<int>(interpModeTrilinearZero);
    module.def("output_voxel_size", &outputVoxelSizeOf, nb::arg("geometry"),
               "The output frame's voxel size (z, y, x) for the geometry's view 0 voxel size and output voxel "
               "size; None when view 0's is None.");
    module.def("plan_slab_fusion", &planSlabFusion, nb::arg("view_shapes"), nb::arg("psfs"), nb::arg("geometry"),
               nb::arg("block_z_size"), nb::arg("cuts") = cutSettings{}, nb::arg("view_files") = std::vector<std::string>{},
               nb::arg("read_planes").none() = nb::none(),
               "tarvane_slabs' plan: frame and shape (z, y, x), depth, guard (unobserved planes before a slab's data), "
               "slabs (z_start, z_next, data planes, offset, runs of frame planes (first, count, data offset)), the "
               "views' A, crop, the prepared PSFs, the z scale, the world position of voxel 0 (origin, z, y, x) and "
               "the output voxel size (voxel_size, z, y, x; None: in its own voxels) and the run's warnings; the "
               "registration check reads view i from view_files[i] when it names a vxs or TIFF file, else through "
               "read_planes(view, first, end), those planes of the view (float32, z, y, x); None: no check.");
    module.def("affine_to_A", [](const std::array<double, 12>& affine, const std::array<double, 3>& frameOrigin) {
        const std::array<float, 16> A = affineFromWorldConvention(affine, frameOrigin);
        return std::vector<float>(A.begin(), A.end());
    }, nb::arg("affine"), nb::arg("frame_origin"),
               "A of a view with this affine in a frame whose voxel 0 lies at world frame_origin (x, y, z).");
    module.def("fuse", &fuse, nb::arg("views"), nb::arg("psfs"), nb::arg("geometry"), nb::arg("deconvolution"),
               nb::arg("lambda_tv"), nb::arg("background"), nb::arg("threshold"), nb::arg("weights"),
               nb::arg("progress").none(), nb::arg("cuts") = cutSettings{},
               "(result, frame, origin, voxel_size): the fused volume in the rounded output frame, the frame's "
               "shape (z, y, x), the world position (z, y, x) of its voxel 0, in output voxels, and its voxel "
               "size (z, y, x; None: in its own voxels).");
    module.def("check", &checkParameterFile, nb::arg("parameter_file"), nb::arg("program"),
               "(status, report): what the program's --check prints for the parameter file, and its status.");
    module.def("deconvolve", &deconvolve, nb::arg("views"), nb::arg("psfs"), nb::arg("weights").none(),
               nb::arg("deconvolution"), nb::arg("lambda_tv"), nb::arg("background"), nb::arg("progress").none(),
               nb::arg("observed_planes") = nb::none(), nb::arg("cuts") = cutSettings{},
               "Block-wise multi-view deconvolution of views in one frame; observed_planes (first, end): the "
               "planes along z that hold data (the others, a slab's guard and padding, are unobserved).");
    module.def("contrast_weights", &contrastWeightsOf, nb::arg("view"), nb::arg("z_scale"), nb::arg("threshold"),
               "The contrast weights of one view.");
    module.def("warp", &warp, nb::arg("volume"), nb::arg("A"), nb::arg("crop"), nb::arg("shape"),
               nb::arg("interp_mode"), nb::arg("planes") = nb::none(),
               "The volume warped by A into an array of the shape (z, y, x), or only its planes (first, end); "
               "crop: what lies beyond it is cut off (otherwise the shape must hold the volume's).");
}

}  // namespace tarvane::python
