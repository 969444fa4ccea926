#include "plan/framePlacement.h"

#include <cmath>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "backend/error.h"
#include "engine/convolutionTexture.h"
#include "plan/blockPartition.h"
#include "plan/zSlabPartition.h"
#include "warp/affineTransform.h"
#include "warp/worldFrame.h"
#include "weights/weigthsBlurryMeasure.h"

void outputFrameExtents(const std::int64_t referenceDims[3], float anisotropyZ, std::int64_t outDims[3])
{
    const float depth = std::ceil(static_cast<float>(referenceDims[2]) * anisotropyZ);
    // A zero, negative or absurd z scale would size every warped volume from garbage.
    if (!(depth >= 1.0f && depth <= 2147483647.0f)) {
        tarvane::fail(tarvane::status::refusedData, "ERROR: z scale ", anisotropyZ,
                      " of the reference view gives no usable output depth");
    }
    outDims[0] = referenceDims[0];
    outDims[1] = referenceDims[1];
    outDims[2] = static_cast<std::int64_t>(depth);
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

namespace {

// A into a frame coarser by f, whose voxel q is centred at p = f (q + 1/2) - 1/2 of the frame A
// maps into (its box covers the same cells): on 1-based positions Q = P / f + (f - 1) / (2 f), the
// same along every axis (so the x and y exchange of A plays no part).
void coarsenMatrix(std::vector<float>& A, double f)
{
    for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 3; ++k)
            A[4 * r + k] = static_cast<float>(A[4 * r + k] / f);
        A[4 * r + 3] = static_cast<float>(A[4 * r + 3] / f + (f - 1.0) / (2.0 * f));
    }
}

// The frame of extents outDims and voxel 0 at world origin (its voxels), coarser by f: as many
// voxels as cover it, and voxel 0's world position in the coarser voxels.
void coarsenFrame(double f, std::int64_t outDims[3], std::array<double, 3>& origin)
{
    for (int d = 0; d < 3; ++d) {
        outDims[d] = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(double(outDims[d]) / f)));
        origin[d] = (origin[d] + (f - 1.0) / 2.0) / f;
    }
}

}  // namespace

void settleCoarsening(runParameters& p, const statedVoxelSize& viewZero)
{
    if (p.outputVoxelSize <= 0.0f || p.coarsening != 1.0)
        return;
    const statedVoxelSize native = outputVoxelSize(p, viewZero);
    std::ostringstream size;
    size << p.outputVoxelSize;
    if (!native.stated)
        throw tarvane::error(tarvane::status::refusedParameters,
                             "ERROR: output voxelSize " + size.str() +
                                 " needs view 0's voxel size in micrometres, which its file does not state");
    // A finer frame would only interpolate: more voxels, no more detail.
    if (p.outputVoxelSize < native.size[0]) {
        std::ostringstream own;
        own << native.size[0];
        throw tarvane::error(tarvane::status::refusedParameters,
                             "ERROR: output voxelSize " + size.str() + " is finer than the output frame's own voxel of " +
                                 own.str() + " \xC2\xB5m; give a coarser one, or none");
    }
    p.coarsening = double(p.outputVoxelSize) / native.size[0];
    if (!p.worldMatrices())
        for (std::vector<float>& A : p.A)
            coarsenMatrix(A, p.coarsening);
}

void placeOutputFrame(runParameters& p, const std::vector<std::array<std::int64_t, 3>>& viewExtents,
                     std::int64_t outDims[3], std::array<double, 3>& origin)
{
    origin = {0.0, 0.0, 0.0};
    if (!p.worldMatrices()) {
        outputFrameExtents(viewExtents[0].data(), p.anisotropyZ, outDims);
        if (p.coarsening != 1.0)
            coarsenFrame(p.coarsening, outDims, origin);
        return;
    }
    for (int j = 0; j < p.numViews; ++j) {
        double L[3][3];
        linearPartInFrame(p, j, L);
        const double det = L[0][0] * (L[1][1] * L[2][2] - L[1][2] * L[2][1]) -
                           L[0][1] * (L[1][0] * L[2][2] - L[1][2] * L[2][0]) +
                           L[0][2] * (L[1][0] * L[2][1] - L[1][1] * L[2][0]);
        if (!(std::fabs(det) >= 1e-8)) {
            tarvane::fail(tarvane::status::unusableInput, "ERROR: view ", j,
                          ": the 3 x 3 part of its affine matrix is singular");
        }
    }
    const worldFrame frame = worldFrameOfViews(p, viewExtents);
    origin = frame.origin;
    for (int d = 0; d < 3; ++d) {
        // The block sizing and the files count extents in 32 bits.
        if (frame.extents[d] > 2147483647) {
            tarvane::fail(tarvane::status::refusedData, "ERROR: the output frame of ", frame.extents[0], " x ",
                          frame.extents[1], " x ", frame.extents[2], " voxels is too large");
        }
        outDims[d] = frame.extents[d];
    }
    for (int j = 0; j < p.numViews; ++j) {
        const std::array<float, 16> A = affineFromWorldConvention(p.affine[j], frame.origin);
        p.A[j].assign(A.begin(), A.end());
        if (p.coarsening != 1.0)
            coarsenMatrix(p.A[j], p.coarsening);
    }
    if (p.coarsening != 1.0)
        coarsenFrame(p.coarsening, outDims, origin);
}

namespace {

// View 0's voxel size as the run takes it: its dataset's, else its file's.
statedVoxelSize viewZeroVoxel(const runParameters& p, const statedVoxelSize& fromFile)
{
    if (!p.datasetVoxelSize)
        return fromFile;
    statedVoxelSize v;
    for (int d = 0; d < 3; ++d)
        v.size[d] = static_cast<float>((*p.datasetVoxelSize)[d]);
    v.stated = true;
    return v;
}

// Length of view i's step along its axis k in output voxels.
double stepInFrame(const runParameters& p, int i, int k)
{
    double L[3][3];
    linearPartInFrame(p, i, L);
    return std::sqrt(L[0][k] * L[0][k] + L[1][k] * L[1][k] + L[2][k] * L[2][k]);
}

std::string numberText(double v)
{
    std::ostringstream text;
    text << std::setprecision(4) << v;
    return text.str();
}

}  // namespace

statedVoxelSize outputVoxelSize(const runParameters& p, const statedVoxelSize& viewZero)
{
    const statedVoxelSize v = viewZeroVoxel(p, viewZero);
    if (!v.stated)
        return statedVoxelSize{};
    double L[3][3];
    linearPartInFrame(p, 0, L);
    statedVoxelSize out;
    for (int d = 0; d < 3; ++d) {
        int k = 0;
        for (int c = 1; c < 3; ++c)
            if (std::fabs(L[d][c]) > std::fabs(L[d][k]))
                k = c;
        // View 0's z step is as long as the matrix says, in steps of its x: its own z spacing is
        // only checked against that (voxelSizeWarnings).
        if (k == 2)
            k = 0;
        out.size[d] = static_cast<float>(v.size[k] / stepInFrame(p, 0, k));
    }
    out.stated = true;
    return out;
}

std::vector<std::string> voxelSizeWarnings(const runParameters& p, const statedVoxelSize& viewZero)
{
    std::vector<std::string> warnings;
    const statedVoxelSize v = viewZeroVoxel(p, viewZero);
    const double fileScale = double(v.size[2]) / v.size[0];
    if (v.stated && std::fabs(fileScale - p.anisotropyZ) > 0.01 * p.anisotropyZ)
        warnings.push_back("view 0's voxels of " + numberText(v.size[0]) + " x " + numberText(v.size[1]) + " x " +
                           numberText(v.size[2]) + " \xC2\xB5m are " + numberText(fileScale) +
                           " times as deep as wide, but its matrix scales z by " + numberText(p.anisotropyZ) +
                           ": if the file is right, the result shows lengths along view 0's z at " +
                           numberText(p.anisotropyZ / fileScale) +
                           " times their size; check the file's z spacing or the matrix");
    int finestView = 0, finestAxis = 0;
    double finest = stepInFrame(p, 0, 0);
    for (int j = 0; j < p.numViews; ++j)
        for (int k = 0; k < 3; ++k)
            if (const double step = stepInFrame(p, j, k); step < finest) {
                finest = step;
                finestView = j;
                finestAxis = k;
            }
    // A coarser frame asked for is coarse on purpose.
    if (p.outputVoxelSize <= 0.0f && finest > 0.0 && 1.0 / finest > 1.5)
        warnings.push_back("the output voxel is " + numberText(1.0 / finest) + " times the finest step of the views (view " +
                           std::to_string(finestView) + "'s " + "xyz"[finestAxis] + " step is " +
                           numberText(finest) + " output voxels): the result is that much coarser than the views. "
                           "Registrations in micrometres? affine maps into view 0's xy pixels");
    return warnings;
}

void checkZScaleForWeights(float anisotropyZ)
{
    // The weights smooth along z over ceil(5 * 7.5 / z scale) planes on each side: refuse where that
    // kernel would not fit the convolution's taps (and, for the tiniest scales, not even an int).
    bool smoothable = anisotropyZ >= 1e-6f;
    if (smoothable) {
        float sigma[3];
        int radius[3];
        contrastSmoothingKernel(anisotropyZ, sigma, radius);
        smoothable = 2 * radius[2] + 1 <= MAX_KERNEL_LENGTH;
    }
    if (smoothable)
        return;
    tarvane::fail(tarvane::status::refusedData, "ERROR: z scale ", anisotropyZ,
                  " of the reference view is too small for the contrast ",
                  "weights: their smoothing along z needs more than ", MAX_KERNEL_LENGTH, " taps");
}

void settleSlabLength(runParameters& p)
{
    if (p.blockZsize <= 0) {
        tarvane::fail(tarvane::status::unusableInput,
                      "ERROR: blockSize is negative. Use tarvane for better performance");
    }
    // Slabs are deconvolved one after another (or as separate jobs): they could not agree on one
    // count without deconvolving every slab twice.
    if (p.numIterAuto) {
        tarvane::fail(tarvane::status::unusableInput,
                      "ERROR: numIter=\"auto\" needs the whole frame in one run; tarvane_slabs takes a number of "
                      "iterations (tarvane with auto prints where it stopped)");
    }
    p.blockZsize = static_cast<std::int32_t>(floorToGoodFFTsize(static_cast<std::uint32_t>(p.blockZsize)));
}

void planSlabOverlap(const runParameters& p, std::int64_t outDimsZ, std::int64_t maxPSFz, slabCut& cut)
{
    cut.overlap = seamPlanes(p.overlap, automaticOverlap(maxPSFz, p.update, p.backProjection.kind));
    cut.guard = guardPlanes(outDimsZ, p.blockZsize, seamPlanes(p.guard, automaticGuard(maxPSFz, p.update)));
    cut.chunk = chunkSize(outDimsZ, p.blockZsize, cut.overlap, cut.guard);
    cut.depth = slabDepth(outDimsZ, p.blockZsize);
    if (cut.chunk <= 0) {
        tarvane::fail(tarvane::status::refusedData, "ERROR: chunksize (", cut.chunk,
                      ") is negative. Please increase the blockZsize attribute or reduce PSF size on Z");
    }
    // One slab of the whole depth has no overlap to refuse it by, but its PSFs must fit it all the same.
    if (maxPSFz > cut.depth) {
        tarvane::fail(tarvane::status::refusedData, "ERROR: the PSFs reach ", maxPSFz,
                      " planes along z, more than a slab of ", cut.depth,
                      " planes holds. Please increase the blockZsize attribute or reduce PSF size on Z");
    }
    std::cout << "Maximum PSF block size in Z is " << maxPSFz << " pixels. Code called with Z blocks of size "
              << p.blockZsize << " pixels. Effective number of planes per iteration is " << cut.chunk << std::endl;
}

void checkViewsAgainstFrame(const runParameters& p, const std::vector<std::array<std::int64_t, 3>>& viewExtents,
                           const std::int64_t outDims[3], bool weighted)
{
    for (int j = 0; j < p.numViews; ++j) {
        const double share = warpedFootprint(viewExtents[j].data(), outDims, p.A[j].data());
        if (share < minimumViewFootprint) {
            tarvane::fail(tarvane::status::refusedParameters, "ERROR: view ", j, " covers ", share * 100.0,
                          " % of the output frame through ", "its matrix ", (p.worldMatrices() ? "affine" : "A"),
                          ", less than ", minimumViewFootprint * 100.0, " %");
        }
    }
    // Without a whole tile in its planes a view has no measurable contrast: its weights would be
    // undefined and would wipe out every view's contribution.
    if (!weighted || p.numViews < 2)
        return;
    for (int j = 0; j < p.numViews; ++j) {
        const std::array<std::int64_t, 3>& e = viewExtents[j];
        if (!contrastMeasurable(e.data())) {
            tarvane::fail(tarvane::status::refusedData, "ERROR: view ", j, " is ", e[0], " x ", e[1], " x ", e[2],
                          " pixels; the contrast weights that fuse several views need planes of at least ",
                          contrastTileSize(), " x ", contrastTileSize(), " pixels");
        }
    }
}
