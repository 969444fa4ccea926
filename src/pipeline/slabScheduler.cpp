#include "pipeline/slabScheduler.h"

#include <cstring>
#include <iostream>
#include <memory>

#include "backend/error.h"
#include "pipeline/driverSteps.h"
#include "pipeline/processClock.h"
#include "views/volumeFile.h"
#include "warp/affineTransform.h"

namespace {

// The box of a source file that planes [z0, z1) of its warp into the output frame read.
struct sourceBox {
    std::int64_t dims[3];
    voxelBox box;
    std::unique_ptr<float[]> values;
};

sourceBox readSourceBox(const std::vector<std::string>& files, const volumeExtents& planned, const voxelBox& box)
{
    tarvane::volumeReader reader(files);
    const std::string& file = files[0];
    sourceBox source;
    for (int d = 0; d < 3; ++d) {
        source.dims[d] = reader.info().dims[d];
        // The box was planned from the file's header: a file replaced since then is not read.
        if (source.dims[d] != planned[d])
            throw tarvane::error(tarvane::status::unusableInput, "ERROR: " + file + " changed since the run was planned");
    }
    source.box = box;
    source.values = tarvane::allocateHostArray<float>(static_cast<std::uint64_t>(source.box.numVoxels()),
                                                      "box of a view read for a slab");
    std::uint32_t lower[3], upper[3];
    for (int d = 0; d < 3; ++d) {
        lower[d] = static_cast<std::uint32_t>(source.box.lower[d]);
        upper[d] = static_cast<std::uint32_t>(source.box.upper[d]);
    }
    reader.readRegion(lower, upper, source.values.get());
    return source;
}

// Warps a source box into volume j of `volumes` as guard zero planes, the slab's planes (run by
// run: its overlap wraps around the frame's ends), then zero planes up to depth, announced by
// `line` and timed.
void warpIntoSlab(multiviewImage<float>& volumes, int j, const sourceBox& source, const float A[16], int interpMode,
                  const std::int64_t outDims[3], const zSlab& slab, std::int64_t depth, std::int64_t guard,
                  const std::string& line)
{
    const std::int64_t t = readClockTicks();
    std::cout << line << std::endl;
    const std::int64_t plane = outDims[0] * outDims[1];
    viewDims record;
    record.dims[0] = outDims[0];
    record.dims[1] = outDims[1];
    record.dims[2] = depth;
    record.ndims = 3;
    volumes.setDims(j, record);
    volumes.allocateHost(j, static_cast<std::uint64_t>(plane * depth));
    float* slab0 = volumes.host(j);
    std::memset(slab0, 0, sizeof(float) * static_cast<std::size_t>(plane * depth));
    for (const planeRun& run : planeRuns(slab.lowerBound, slab.upperBound, outDims[2]))
        affineWarpRegion(source.values.get(), source.box, slab0 + plane * (guard + run.dataOffset), source.dims,
                         outDims, run.first, run.first + run.count, A, interpMode);
    printTook(t);
}

// View j and its weights, read in the boxes the plan gives the slab and warped into it.
void prepareSlabOfView(fusionRun& r, int j, const std::string& weightFile, const plannedSlab& planned)
{
    const runPlan& plan = r.plan;
    const std::int64_t* outDims = plan.outDims.data();
    const float* A = r.parameters.A[j].data();
    std::int64_t t = readClockTicks();
    std::cout << "Reading view " << j << " from " << filesShown(viewFilesOf(r.parameters, j)) << std::endl;
    const sourceBox view = readSourceBox(viewFilesOf(r.parameters, j), plan.viewExtents[j], planned.reads[j].view);
    printTook(t);
    // With world matrices the frame is a box of the world, and a coarser frame may be smaller than
    // a view: a view overhanging it is cropped to it. Otherwise a view larger than the frame is
    // refused, as the whole-volume warp refuses it.
    if (!r.parameters.viewsCropped())
        refuseAsWarpOf("view ", j, [&] { refuseSmallerOutput(view.dims, outDims); });
    warpIntoSlab(r.full_img, j, view, A, interpModeCubicZero, outDims, planned.slab, plan.slabDepth, plan.slabGuard,
                 "Applying affine transformation to view " + std::to_string(j));
    const sourceBox weights = readSourceBox({weightFile}, plan.viewExtents[j], planned.reads[j].weights);
    warpIntoSlab(r.full_weights, j, weights, A, interpModeTrilinearZero, outDims, planned.slab, plan.slabDepth,
                 plan.slabGuard,
                 "Applying affine transformation to weight array ");
}

}  // namespace

void deconvolveSlab(fusionRun& r, const std::vector<std::string>& weightFiles, const std::string& parameterFile, int s)
{
    const int numViews = r.parameters.numViews;
    const plannedSlab& planned = r.plan.slabs[static_cast<std::size_t>(s)];
    std::cout << "Processing block in Z with starting useful plane = " << planned.slab.zStart << std::endl;
    r.full_img.resize(static_cast<std::size_t>(numViews));
    r.full_weights.resize(static_cast<std::size_t>(numViews));
    for (int j = 0; j < numViews; ++j)
        prepareSlabOfView(r, j, weightFiles[j], planned);
    if (r.parameters.verbose > 0) {
        announceDebugVolumes(parameterFile);
        for (int j = 0; j < numViews; ++j) {
            r.full_img.writeViewUINT16(slabDebugFileName(parameterFile, "img", j, s), j, 4096.0f);
            r.full_weights.writeViewUINT16(slabDebugFileName(parameterFile, "weigths", j, s), j, 100.0f);
        }
    }

    // Every slab of a cut z has its unobserved planes, even where they hold no planes at all: a
    // slab's result depends on its data only, never on whether it is the last.
    const runPlan& plan = r.plan;
    r.slabData = plan.slabDepth < plan.outDims[2] || plan.slabGuard > 0
                     ? observedPlanes{plan.slabGuard, plan.slabGuard + planned.slab.numPlanes()}
                     : observedPlanes{};
    deconvolveBlocks(r);
    r.slabData = {};
    r.full_img.clear();
    r.full_weights.clear();
}
