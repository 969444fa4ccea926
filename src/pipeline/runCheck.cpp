#include "pipeline/runCheck.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iostream>
#include <sstream>
#include <utility>

#include "backend/commonCUDA.h"
#include "backend/error.h"
#include "backend/fftPlan.h"
#include "backend/gpuRuntime.h"
#include "backend/hostMemory.h"
#include "pipeline/driverSteps.h"
#include "pipeline/fusionRun.h"
#include "pipeline/registrationCheck.h"
#include "plan/runPlan.h"
#include "views/resultOutput.h"
#include "warp/affineTransform.h"

namespace {

const char* const moduleSource = "src/pipeline/runCheck";

// The lines of a check: every line to out, and the warnings (each a text) kept, and with
// emitWarnings given as every warning is (tarvane::warn), so a run can print them and the Python
// package issue them.
class checkReport {
public:
    checkReport(std::ostream& out, bool emitWarnings, std::string psfFrameSetting = "psfFrame")
        : out_(out), emitWarnings_(emitWarnings), psfFrameSetting_(std::move(psfFrameSetting))
    {
    }
    std::ostream& out() { return out_; }
    // The name the caller gives the PSFs' frame: the parameter file's attribute, or Python's argument.
    const std::string& psfFrameSetting() const { return psfFrameSetting_; }

    // One warning, taken as it is streamed in and given when the statement ends.
    class warningLine {
    public:
        explicit warningLine(checkReport& report) : report_(report) {}
        ~warningLine()
        {
            report_.warnings_.push_back(text_.str());
            if (report_.emitWarnings_)
                tarvane::warn(report_.warnings_.back());
        }
        warningLine(const warningLine&) = delete;
        warningLine& operator=(const warningLine&) = delete;
        template <class T>
        warningLine& operator<<(const T& value)
        {
            text_ << value;
            return *this;
        }

    private:
        checkReport& report_;
        std::ostringstream text_;
    };
    warningLine warn() { return warningLine(*this); }
    const std::vector<std::string>& warnings() const { return warnings_; }

private:
    std::ostream& out_;
    bool emitWarnings_;
    std::string psfFrameSetting_;
    std::vector<std::string> warnings_;
};

std::string bytesText(std::uint64_t bytes)
{
    char text[32];
    const double b = static_cast<double>(bytes);
    if (b >= 1024.0 * 1024 * 1024)
        std::snprintf(text, sizeof text, "%.2f GiB", b / (1024.0 * 1024 * 1024));
    else if (b >= 1024.0 * 1024)
        std::snprintf(text, sizeof text, "%.1f MiB", b / (1024.0 * 1024));
    else
        std::snprintf(text, sizeof text, "%.1f KiB", b / 1024.0);
    return text;
}

// Limits set to "unlimited" read as numbers near 2^63.
std::string limitText(std::uint64_t bytes)
{
    return bytes >= (std::uint64_t(1) << 60) ? "none" : bytesText(bytes);
}

std::string percent(double share)
{
    char text[16];
    std::snprintf(text, sizeof text, "%.0f %%", 100.0 * share);
    return text;
}

std::string number(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", v);
    return text;
}

// Planes through the FFTs per plane of the result where blocks of `block` planes (guard and
// overlap included) claim `chunk` planes each: 1 when one block holds the axis.
double fftPlanesPerResultPlane(std::int64_t block, std::int64_t chunk)
{
    return chunk > 0 ? static_cast<double>(block) / static_cast<double>(chunk) : 0.0;
}

// "<n> plane(s) through the FFTs per result plane".
std::string fftCostText(std::int64_t block, std::int64_t chunk)
{
    const double planes = fftPlanesPerResultPlane(block, chunk);
    return number(planes) + (planes == 1.0 ? " plane" : " planes") + " through the FFTs per result plane";
}

const char* const axisName[3] = {"x", "y", "z"};

template <class T>
std::string extentsText(const T dims[3])
{
    return std::to_string(dims[0]) + " x " + std::to_string(dims[1]) + " x " + std::to_string(dims[2]);
}

// The frame axis a direction runs along, when it runs mostly along one (within about 37 degrees);
// -1 otherwise.
int dominantAxis(const double direction[3])
{
    const double length = std::sqrt(direction[0] * direction[0] + direction[1] * direction[1] + direction[2] * direction[2]);
    int axis = 0;
    for (int d = 1; d < 3; ++d)
        if (std::fabs(direction[d]) > std::fabs(direction[axis]))
            axis = d;
    return length > 0 && std::fabs(direction[axis]) >= 0.8 * length ? axis : -1;
}

// The run as planned from the views' headers and the PSFs, with every line and refusal of the run.
struct checkedRun {
    fusionRun r;
    const runPlan& plan() const { return r.plan; }
};

// The run's own steps up to the first computation, in the run's order, with its refusals.
void prepare(checkedRun& c, const std::string& parameterFile, int maxGPUs, checkedDriver driver,
             const driverOutputs& outputs)
{
    runParameters& p = c.r.parameters;
    readParameterFile(parameterFile, p);
    if (driver == checkedDriver::wholeVolume)
        refuseOutputsThatAreInputs(c.r, parameterFile, outputs(p, parameterFile, 0));
    planSource source = fileSource(c.r, false, maxGPUs);
    source.announceFrame = false;
    if (driver == checkedDriver::wholeVolume) {
        planWholeVolume(p, source, c.r.plan);
        return;
    }
    planSlabs(p, source, c.r.plan);
    refuseOutputsThatAreInputs(c.r, parameterFile, outputs(p, parameterFile, c.r.plan.slabs.size()));
}

// The line of the refusal being handled, as the run would print it, and the check's last line
// saying where the run would stop (" here" when the run would stop before planning its blocks).
// Returns the status the run would end with.
int reportStop(const char* program, const char* where, std::ostream& out)
{
    const int status = tarvane::reportCurrentException(out);
    out << "Check: " << program << " would stop" << where << " with status " << status << std::endl;
    return status;
}

void reportFrame(const fusionRun& r, checkReport& report)
{
    const runParameters& p = r.parameters;
    const runPlan& plan = r.plan;
    std::ostream& out = report.out();
    out << "Output frame: " << extentsText(plan.frame.data()) << " voxels";
    if (p.worldMatrices() || p.coarsening != 1.0) {
        const std::array<double, 3>& o = plan.worldOrigin;
        out << ", voxel 0 at world (" << o[0] << ", " << o[1] << ", " << o[2] << "), at ("
            << number(o[0] * plan.voxelSize[0]) << ", " << number(o[1] * plan.voxelSize[1]) << ", "
            << number(o[2] * plan.voxelSize[2]) << (plan.voxelSizeStated ? ") \xC2\xB5m" : ") pixels");
    }
    out << "; voxels of " << number(plan.voxelSize[0]) << " x " << number(plan.voxelSize[1]) << " x "
        << number(plan.voxelSize[2])
        << (plan.voxelSizeStated ? " \xC2\xB5m" : " pixels (view 0 states no voxel size)") << ", z scale " << plan.zScale;
    if (p.worldMatrices())
        out << (p.frame == outputFrameKind::unionOfViews ? " (union of the views)"
                : p.frame == outputFrameKind::box ? " (the dataset's bounding box)"
                                                  : " (view 0's box)");
    else
        out << " (view 0's " << extentsText(plan.viewExtents[0].data()) << " voxels, z times the z scale)";
    out << "; computed in " << extentsText(plan.outDims.data()) << std::endl;
}

// Footprints and the z axis of every view in the frame, and for A a view 0 whose z stretch is not
// the frame's; returns the share of every view that lands in the frame.
std::vector<double> reportViews(const fusionRun& r, checkReport& report)
{
    const runParameters& p = r.parameters;
    std::vector<double> inside(static_cast<std::size_t>(p.numViews));
    for (int j = 0; j < p.numViews; ++j) {
        const std::int64_t* e = r.plan.viewExtents[j].data();
        const double covers = warpedFootprint(e, r.plan.frame.data(), p.A[j].data());
        inside[j] = viewShareInFrame(e, r.plan.frame.data(), p.A[j].data());
        double L[3][3];
        linearPartInFrame(p, j, L);
        const double zStep[3] = {L[0][2], L[1][2], L[2][2]};
        const int zAxis = dominantAxis(zStep);
        report.out() << "View " << j << ": " << extentsText(e) << " voxels; covers " << percent(covers)
                  << " of the output frame, " << percent(inside[j]) << " of it lands in the frame; its z runs along "
                  << (zAxis < 0 ? "no one axis" : axisName[zAxis]) << " of the frame" << std::endl;
        // Tiles of a union frame each cover part of it by design.
        if (covers < 0.5 && p.frame == outputFrameKind::view0)
            report.warn() << "view " << j << " covers only " << percent(covers)
                      << " of the output frame (under 50 %): is its matrix in the right convention?";
        if (inside[j] < 0.5)
            report.warn() << "only " << percent(inside[j]) << " of view " << j
                      << " lands in the output frame (under 50 %): is its matrix in the right convention?";
    }
    if (p.worldMatrices())
        return inside;

    // An exact 0-based to 1-based conversion of view 0's matrix leaves a translation beside the z
    // scale, which the frame then does not take: view 0's z stretch and the frame's z scale differ.
    const std::vector<float>& A0 = p.A[0];
    const double stretch =
        std::sqrt(double(A0[2]) * A0[2] + double(A0[6]) * A0[6] + double(A0[10]) * A0[10]) * p.coarsening;
    if (std::fabs(stretch - p.anisotropyZ) > 0.01 * stretch)
        report.warn() << "view 0's matrix stretches its z by " << number(stretch)
                  << " but the output frame's z scale is " << number(p.anisotropyZ) << ": the frame holds "
                  << r.plan.frame[2] << " planes where view 0 spans " << std::llround(stretch * double(r.plan.viewExtents[0][2]))
                  << " (A of view 0 must be the identity with the z scale as its 11th number)";
    return inside;
}

// Extents, centring and spread of every PSF as the deconvolution gets it, against its view; returns
// the frame axis each PSF is clearly longest along (-1: none).
std::vector<int> reportPSFs(const fusionRun& r, checkReport& report)
{
    const runParameters& p = r.parameters;
    std::vector<int> longestAxes;
    for (int j = 0; j < p.numViews; ++j) {
        const std::int64_t* dims = r.full_psf.dims(j).dims;
        const psfShape shape = measurePSF(r.full_psf.host(j), dims);
        double offCentre = 0.0;
        for (int d = 0; d < 3; ++d)
            offCentre += (shape.centreOfMass[d] - shape.centre[d]) * (shape.centreOfMass[d] - shape.centre[d]);
        offCentre = std::sqrt(offCentre);
        report.out() << "PSF of view " << j << ": " << extentsText(dims) << " voxels"
                  << (p.psfInViewFrame[j] ? " (resampled from its view's frame)" : "") << ", centre of mass ("
                  << number(shape.centreOfMass[0]) << ", " << number(shape.centreOfMass[1]) << ", "
                  << number(shape.centreOfMass[2]) << "), centre voxel (" << shape.centre[0] << ", " << shape.centre[1]
                  << ", " << shape.centre[2] << "), standard deviation " << number(shape.spread[0]) << " x "
                  << number(shape.spread[1]) << " x " << number(shape.spread[2]) << " voxels" << std::endl;
        if (offCentre > 1.0)
            report.warn() << "the centre of mass of the PSF of view " << j << " is " << number(offCentre)
                      << " voxels from its centre voxel: the fusion shifts view " << j << " by as much";
        // The blur of a light sheet view is longest along the view's own z.
        int longest = 0;
        for (int d = 1; d < 3; ++d)
            if (shape.spread[d] > shape.spread[longest])
                longest = d;
        // A box as long as the blur's longest extent along every axis lets the PSF turn with its
        // view; twice that only lengthens the blocks' overlap and the FFTs.
        const std::int64_t needed = extentForSpread(shape.spread[longest]);
        for (int d = 0; d < 3; ++d)
            if (dims[d] > 2 * needed)
                report.warn() << "the PSF of view " << j << " is " << dims[d] << " voxels long along "
                          << axisName[d] << " but its blur (standard deviation up to " << number(shape.spread[longest])
                          << ") needs " << needed << ": the blocks' overlap and the FFTs pay for the rest";
        double second = 0.0;
        for (int d = 0; d < 3; ++d)
            if (d != longest)
                second = std::max(second, shape.spread[d]);
        const bool elongated = shape.spread[longest] >= 1.3 * second;
        longestAxes.push_back(elongated ? longest : -1);
        double L[3][3];
        linearPartInFrame(p, j, L);
        const double zStep[3] = {L[0][2], L[1][2], L[2][2]};
        const int zAxis = dominantAxis(zStep);
        if (elongated && zAxis >= 0 && zAxis != longest)
            report.warn() << "the PSF of view " << j << " is longest along " << axisName[longest]
                      << " of the output frame, but the view's z runs along " << axisName[zAxis]
                      << (p.psfInViewFrame[j] ? ": is the view's matrix right?"
                                              : ": is the PSF given in its view's frame (" + report.psfFrameSetting() +
                                                    "=\"view\") or the matrix in the wrong convention?");
    }
    return longestAxes;
}

// Registrations pasted from a registration tool into A exchange x and y and miss the 1-based shift.
// Read as affine instead, would every view land in the frame, or run along its PSF (psfAxes: the
// frame axis each PSF is clearly longest along, -1 for none)?
void reportWorldMatricesInA(const fusionRun& r, checkReport& report, const std::vector<double>& inside,
                            const std::vector<int>& psfAxes)
{
    const runParameters& p = r.parameters;
    if (p.worldMatrices())
        return;
    std::vector<worldMatrix> W(static_cast<std::size_t>(p.numViews));
    for (int j = 0; j < p.numViews; ++j) {
        if (p.A[j][12] != 0.0f || p.A[j][13] != 0.0f || p.A[j][14] != 0.0f || p.A[j][15] != 1.0f)
            return;
        std::copy(p.A[j].begin(), p.A[j].begin() + 12, W[j].begin());
    }
    const worldFrame asWorld =
        outputFrameFromWorld(W, std::vector<volumeExtents>(r.plan.viewExtents.begin(), r.plan.viewExtents.end()), false);
    double worstAsA = 1.0, worstAsWorld = 1.0;
    int acrossAsA = 0, acrossAsWorld = 0;
    for (int j = 0; j < p.numViews; ++j) {
        const std::array<float, 16> A = affineFromWorldConvention(W[j], asWorld.origin);
        worstAsA = std::min(worstAsA, inside[j]);
        worstAsWorld = std::min(worstAsWorld, viewShareInFrame(r.plan.viewExtents[j].data(), asWorld.extents.data(), A.data()));
        double L[3][3];
        linearPartInFrame(p, j, L);
        const double zAsA[3] = {L[0][2], L[1][2], L[2][2]}, zAsWorld[3] = {W[j][2], W[j][6], W[j][10]};
        const int axisAsA = dominantAxis(zAsA), axisAsWorld = dominantAxis(zAsWorld);
        acrossAsA += psfAxes[j] >= 0 && axisAsA >= 0 && axisAsA != psfAxes[j] ? 1 : 0;
        acrossAsWorld += psfAxes[j] >= 0 && axisAsWorld >= 0 && axisAsWorld != psfAxes[j] ? 1 : 0;
    }
    if ((worstAsA < 0.5 && worstAsWorld >= 0.9) || (acrossAsA > 0 && acrossAsWorld == 0))
        report.warn() << "the matrices A look like registrations in the world convention (3 x 4, 0-based x, y, "
                  << "z): read as affine, every view would land in the frame (" << percent(worstAsWorld)
                  << " or more, as A " << percent(worstAsA) << ") with its z along its PSF's longest axis ("
                  << acrossAsWorld << " across, as A " << acrossAsA << ")";
}

// Footprints, PSFs and matrices of a planned run, with their warnings.
// Below about six overlaps most of a slab's work goes to planes it does not keep.
void reportShortSlabs(const fusionRun& r, checkReport& report)
{
    const runPlan& plan = r.plan;
    const std::int32_t blockZsize = r.parameters.blockZsize;
    if (plan.slabs.size() > 1 && blockZsize < 6 * plan.slabOverlap)
        report.warn() << "blockZsize " << blockZsize << " is below six overlaps (" << 6 * plan.slabOverlap
                      << " planes): each slab computes " << number(fftPlanesPerResultPlane(plan.slabDepth, plan.slabChunk))
                      << " planes per plane it keeps; a larger blockZsize costs less";
}

// How well the views agree where they overlap once placed by their matrices.
void reportAgreement(const fusionRun& r, checkReport& report, const viewPlanesOf& planes)
{
    if (r.parameters.numViews < 2)
        return;
    const viewAgreement agreement = measureRunAgreement(r, planes);
    if (agreement.numViews == 0)
        return;
    report.out() << "Agreement of the views where they overlap (correlation of coarse copies' detail, 1 at best):";
    for (int i = 0; i < agreement.numViews; ++i)
        for (int j = i + 1; j < agreement.numViews; ++j) {
            const double c = agreement.at(i, j).value;
            char value[16];
            std::snprintf(value, sizeof value, "%.2f", c);
            report.out() << (i + j > 1 ? "," : "") << " " << i << "-" << j << " "
                         << (std::isnan(c) ? "too little overlap" : value);
        }
    report.out() << std::endl;
    for (const std::string& warning : agreementWarnings(agreement))
        report.warn() << warning;
}

void reportPlanWarnings(const fusionRun& r, checkReport& report, const planWarningOptions& options = {})
{
    const std::vector<double> inside = reportViews(r, report);
    const std::vector<int> psfAxes = reportPSFs(r, report);
    reportWorldMatricesInA(r, report, inside, psfAxes);
    if (options.compareViews)
        reportAgreement(r, report, options.planes);
    reportShortSlabs(r, report);
    for (const std::string& warning : r.plan.voxelWarnings)
        report.warn() << warning;
}

// What --check measures on the first device to time the run: one forward and one inverse transform
// of a block, planned as the run will plan them, the median of three after a first pair that plans
// them (a size without measured plans is timed with estimated ones, as its first run transforms it,
// and measured for later runs only within a tenth of the time the check used them, as a run
// measures); one element-wise pass over the block and
// a cubic warp, the median of three each, which the other stages are counted in. The median, not
// the fastest: on a busy machine the run meets the load as it comes.
struct deviceTimes {
    double fftPair = 0.0;
    double pass = 0.0;  // seconds per voxel
    double warp = 0.0;  // seconds per voxel of a cubic warp
};

// A cubic warp of a 96 x 96 x 96 volume, its x and z exchanged (the slow way through memory, as
// views turned to the frame are).
constexpr std::int64_t cubicWarpExtent = 96, cubicWarpVoxels = cubicWarpExtent * cubicWarpExtent * cubicWarpExtent;
void cubicWarp()
{
    const std::int64_t dims[3] = {cubicWarpExtent, cubicWarpExtent, cubicWarpExtent};
    const float exchangeXZ[16] = {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1};
    std::vector<float> volume(static_cast<std::size_t>(cubicWarpVoxels)), warped(volume.size());
    for (std::size_t i = 0; i < volume.size(); ++i)
        volume[i] = static_cast<float>(i % 251);
    affineWarp3D(volume.data(), warped.data(), dims, dims, exchangeXZ, interpModeCubicZero);
}

deviceTimes measureDevice(const std::uint32_t dims[3], int device, fftPlanningRigor rigor)
{
    gpu::setCurrentDevice(device, moduleSource, __LINE__);
    fftPlan plan(dims, rigor);
    const gpu::deviceArray<float> buffer(plan.bufferFloats(), moduleSource, __LINE__);
    gpu::deviceMemsetZero(buffer.data(), plan.bufferFloats() * sizeof(float), moduleSource, __LINE__);
    gpu::synchronizeDevice(moduleSource, __LINE__);
    const auto median = [](int runs, const std::function<void()>& run) {
        std::vector<double> seconds;
        for (int k = 0; k < runs; ++k) {
            const auto start = std::chrono::steady_clock::now();
            run();
            // A GPU may still be computing when the calls return.
            gpu::synchronizeDevice(moduleSource, __LINE__);
            seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        // The first of four plans the transforms.
        if (seconds.size() == 4)
            seconds.erase(seconds.begin());
        std::sort(seconds.begin(), seconds.end());
        return seconds[seconds.size() / 2];
    };
    deviceTimes times;
    times.fftPair = median(4, [&] {
        plan.forward(buffer.data());
        plan.inverse(buffer.data());
    });
    const std::uint64_t n = std::uint64_t(dims[0]) * dims[1] * dims[2];
    times.pass = median(3, [&] { elementwiseOperationInPlace(buffer.data(), 1.0f, n, op_mul); }) / double(n);
    times.warp = median(3, cubicWarp) / double(cubicWarpVoxels);
    return times;
}

// The stages of a run besides the deconvolution, in cubic warps of a voxel (deviceTimes::warp), and
// the deconvolution's element-wise work besides its transforms, in passes over the block
// (deviceTimes::pass), fitted to runs of the demo (128 and 256, 4 views, vxs files) on an 8-core
// machine: reading (decoding) a view voxel, its contrast weights, warping a view (cubic) and its
// weights (trilinear) into a frame voxel, writing a result voxel; per iteration, passes per view
// and for the total variation.
constexpr double readWarps = 1.4, weightWarps = 2.4, viewWarps = 1.0, weightsWarps = 0.45, writeWarps = 3.0;
constexpr double iterationPassesPerView = 12.0, totalVariationPasses = 40.0;

struct wholeRunTime {
    double reading = 0, weights = 0, warps = 0, deconvolution = 0, writing = 0;
    double total() const { return reading + weights + warps + deconvolution + writing; }
};

// The run's stages from the measured transforms (fftSeconds: all of the deconvolution's) and pass;
// blockIterations: iterations times blocks per device. Slabs compute their overlap again in every
// stage that works in the frame.
wholeRunTime wholeRunSeconds(const runPlan& plan, const runParameters& p, const deviceTimes& measured,
                             double fftSeconds, double blockIterations)
{
    double viewVoxels = 0.0;
    for (const volumeExtents& e : plan.viewExtents)
        viewVoxels += double(e[0]) * double(e[1]) * double(e[2]);
    const double frameVoxels = double(plan.frame[0]) * double(plan.frame[1]) * double(plan.frame[2]);
    const deviceBlocks& first = plan.devices[0];
    const double blockVoxels = double(first.blockDims[0]) * double(first.blockDims[1]) * double(first.blockDims[2]);
    const double recomputed =
        plan.driver == planDriver::slabs ? fftPlanesPerResultPlane(plan.slabDepth, plan.slabChunk) : 1.0;
    const double warp = measured.warp;
    const bool weighted = p.numViews > 1;
    // Slabs read every view once for its weights, then the boxes of the views and of their weights
    // each slab needs.
    double read = viewVoxels;
    for (const plannedSlab& slab : plan.slabs)
        for (const slabReads& box : slab.reads)
            read += double(box.view.numVoxels()) + double(box.weights.numVoxels());
    wholeRunTime t;
    t.reading = readWarps * warp * read;
    t.weights = weighted ? weightWarps * warp * viewVoxels : 0.0;
    t.warps = (viewWarps + (weighted ? weightsWarps : 0.0)) * warp * frameVoxels * p.numViews * recomputed;
    const double perIteration =
        iterationPassesPerView * p.numViews + (p.lambdaTV > 0 ? totalVariationPasses : 0.0);
    t.deconvolution = fftSeconds + blockIterations * perIteration * measured.pass * blockVoxels;
    t.writing = writeWarps * warp * frameVoxels;
    return t;
}

void printNeed(std::ostream& out, const std::string& program, const memoryNeed& need)
{
    out << "Memory of " << program << ": " << bytesText(need.total()) << " (";
    for (std::size_t k = 0; k < need.parts.size(); ++k)
        out << (k ? ", " : "") << need.parts[k].what << " " << bytesText(need.parts[k].bytes);
    out << ")" << std::endl;
}

}  // namespace

std::int64_t extentForSpread(double spread)
{
    return 2 * static_cast<std::int64_t>(std::ceil(3.0 * spread)) + 1;
}

psfShape measurePSF(const float* psf, const std::int64_t dims[3])
{
    psfShape shape;
    // Two passes: the spread about the centre of mass, not from raw moments that cancel.
    const auto sumOver = [&](auto&& add) {
        for (std::int64_t z = 0; z < dims[2]; ++z)
            for (std::int64_t y = 0; y < dims[1]; ++y)
                for (std::int64_t x = 0; x < dims[0]; ++x) {
                    const double at[3] = {double(x), double(y), double(z)};
                    add(std::max(0.0f, psf[x + dims[0] * (y + dims[1] * z)]), at);
                }
    };
    double mass = 0.0, first[3] = {0, 0, 0}, second[3] = {0, 0, 0};
    sumOver([&](double v, const double at[3]) {
        mass += v;
        for (int d = 0; d < 3; ++d)
            first[d] += v * at[d];
    });
    for (int d = 0; d < 3; ++d) {
        shape.centre[d] = dims[d] / 2;
        shape.centreOfMass[d] = mass > 0.0 ? first[d] / mass : 0.0;
    }
    sumOver([&](double v, const double at[3]) {
        for (int d = 0; d < 3; ++d)
            second[d] += v * (at[d] - shape.centreOfMass[d]) * (at[d] - shape.centreOfMass[d]);
    });
    for (int d = 0; d < 3; ++d)
        shape.spread[d] = mass > 0.0 ? std::sqrt(second[d] / mass) : 0.0;
    return shape;
}

std::vector<std::string> planWarnings(const fusionRun& r, const planWarningOptions& options)
{
    // Only the warnings: the other lines go nowhere.
    std::ostream nowhere(nullptr);
    checkReport report(nowhere, false, options.psfFrameSetting);
    reportPlanWarnings(r, report, options);
    return report.warnings();
}

void printPlanWarnings(const fusionRun& r, const planWarningOptions& options)
{
    for (const std::string& warning : planWarnings(r, options))
        tarvane::warn(warning);
}

namespace {

// The pairs of a dataset series after the first (checked as a run): each pair's views and PSFs
// found and their headers readable, each view's extents those of the first pair's view of its
// number (a warning otherwise), one line per pair. Returns 0, or the status the run would stop
// with at that pair after its "ERROR: " line.
int checkSeriesPairs(const fusionRun& first, const std::string& parameterFile, std::ostream& out)
{
    const runParameters& p0 = first.parameters;
    const std::vector<std::int64_t> firstExtents = [&] {
        std::vector<std::int64_t> extents;
        for (int i = 0; i < p0.numViews; ++i) {
            std::int64_t dims[3] = {0, 0, 0};
            readViewExtents(first, i, dims);
            extents.insert(extents.end(), dims, dims + 3);
        }
        return extents;
    }();
    for (std::size_t k = 1; k < p0.datasetSeries.size(); ++k) {
        const auto [timepoint, channel] = p0.datasetSeries[k];
        fusionRun r;
        r.parameters.datasetPair = p0.datasetSeries[k];
        const runParameters& p = r.parameters;
        std::vector<std::string> warnings;
        try {
            {
                // The pair's views as the run lists them, and its reader's warnings, would repeat
                // the first pair's lines: kept back.
                std::ostringstream lines;
                std::streambuf* shown = std::cout.rdbuf(lines.rdbuf());
                struct restore {
                    std::streambuf* shown;
                    ~restore() { std::cout.rdbuf(shown); }
                } restoreShown{shown};
                const tarvane::warningListenerScope keptBack([](const std::string&) {});
                readParameterFile(parameterFile, r.parameters);
            }
            for (int i = 0; i < p.numViews; ++i) {
                std::int64_t dims[3] = {0, 0, 0};
                readViewExtents(r, i, dims);
                if (p.numViews == p0.numViews && !std::equal(dims, dims + 3, firstExtents.begin() + 3 * i))
                    warnings.push_back("view " + std::to_string(i) + " (" + p.imgFilename[i] + ") has " +
                                       extentsText(dims) + " voxels, at time point " +
                                       std::to_string(p0.datasetSeries[0].first) + ", channel " +
                                       std::to_string(p0.datasetSeries[0].second) + " " +
                                       extentsText(firstExtents.data() + 3 * i));
                getImageDimensionsFromHeader(psfFilesOf(p, i), dims);
            }
        } catch (...) {
            const int status = tarvane::reportCurrentException(out);
            out << "Check: the run would stop at time point " << timepoint << ", channel " << channel
                << " with status " << status << std::endl;
            return status;
        }
        out << "  time point " << timepoint << ", channel " << channel << ": " << p.numViews
            << " views and their PSFs found" << (p.numViews != p0.numViews ? " (views are missing or added)" : "")
            << std::endl;
        for (const std::string& warning : warnings)
            tarvane::warn("time point " + std::to_string(timepoint) + ", channel " + std::to_string(channel) + ": " +
                          warning);
    }
    return 0;
}

}  // namespace

// Everything --check prints about a planned run after its refusals: the frame, warnings, blocks,
// memory and time, and the other pairs of a series. Throws the refusals the run would meet once it
// computes; returns the status a pair of a series after the first would stop with.
int reportPlan(checkedRun& c, const std::string& parameterFile, const char* program, bool slabs, const int& warnings,
               std::ostream& out)
{
    const runParameters& p = c.r.parameters;
    checkReport report(out, true);
    reportFrame(c.r, report);
    reportPlanWarnings(c.r, report);

    const runPlan& plan = c.plan();
    const int V = p.numViews;
    const int d = plan.partition.dimBlockPartition;
    if (d == 2) {
        // The run finds out only when it stitches the first block.
        tarvane::fail(tarvane::status::refusedData,
                      "ERROR: copyBlockResultToJ: function hardcoded to stitch in x or y-direction");
    }
    out << "Blocks along " << axisName[d] << " (PSFs up to " << plan.partition.psfExtentBlockPartition
              << " voxels long there): where cut, " << plan.partition.overlap << " planes of overlap and "
              << plan.partition.guard << " of guard on each side"
              << (p.blockPlanes > 0 ? ", blocks of at most " + std::to_string(p.blockPlanes) + " planes (blockPlanes)"
                                    : "")
              << std::endl;

    for (const deviceBlocks& device : plan.devices) {
        out << "  device " << device.device.devCUDA << " (" << device.device.devName << "): ";
        if (device.blocks == 0)
            out << "no block fits beside its overlap" << std::endl;
        else
            out << "blocks of " << extentsText(device.blockDims) << " voxels, " << device.blocks
                      << (device.blocks == 1 ? " block" : " blocks") << (slabs ? " per slab" : "")
                      << " when it works alone, "
                      << fftCostText(device.blockDims[d],
                                     plan.partition.chunk(plan.outDims[d], device.device.maxSizeDimBlockPartition))
                      << " along " << axisName[d] << std::endl;
    }
    if (slabs) {
        out << "Slabs: " << plan.slabs.size() << " of " << plan.slabDepth
                  << " planes (blockZsize), each claiming up to " << plan.slabChunk << "; " << plan.slabOverlap
                  << " planes of overlap and " << plan.slabGuard
                  << " of guard on each side: " << fftCostText(plan.slabDepth, plan.slabChunk) << " along z" << std::endl;
        out << "Fingerprint of the settings and inputs of the result: " << plan.resultFingerprint
                  << " (part files of an earlier run are reused only when made with it)" << std::endl;
    }

    printNeed(out, "tarvane", plan.wholeVolume);
    // The slabs and what each job reads are planned only for tarvane_slabs.
    if (slabs) {
        printNeed(out, "tarvane_slabs --weights (one view)", plan.slabJobs.weights);
        printNeed(out, "tarvane_slabs --slabs (one slab)", plan.slabJobs.slab);
        printNeed(out, "tarvane_slabs --assemble", plan.slabJobs.assembly);
        printNeed(out, "tarvane_slabs", plan.slabJobs.peak());
    }
    const hostMemory::sources limits = hostMemory::readSources();
    const std::uint64_t usable = hostMemory::usableBytes();
    out << "Memory limits: " << bytesText(usable) << " usable now, the least of machine available "
              << limitText(limits.machineAvailable) << ", address-space limit left " << limitText(limits.addressSpaceLeft)
              << ", cgroup limit left " << limitText(limits.cgroupLeft) << std::endl;

    const memoryNeed& need = plan.memory();
    const deviceBlocks& first = plan.devices[0];
    // The run refuses its blocks once it holds its views and weights (when it gets that far), with
    // what is usable then; before, its arrays would not fit.
    std::string refusal;
    const std::uint64_t held = slabs ? slabHeldBytes(plan.sizes) : wholeVolumeHeldBytes(plan.sizes);
    if (gpu::deviceListKind() == gpu::backendKind::host && first.blocks > 0 && held <= usable)
        refusal = hostBlockMemoryRefusal(first.host, usable - held);
    if (refusal.empty() && need.total() > usable)
        refusal = std::string("ERROR: not enough memory: ") + program + " needs " + std::to_string(need.total()) +
                  " bytes, available " + std::to_string(usable) + " bytes";
    if (!refusal.empty())
        tarvane::fail(tarvane::status::notEnoughMemory, refusal);
    if (first.blocks == 0) {
        tarvane::fail(tarvane::status::incomplete, "ERROR: no device can hold a block with its overlap");
    }

    // A standard iteration transforms the estimate once and, per view, three times; a sequential
    // sweep four times per view.
    const bool sequential = p.update == deconvolutionUpdate::sequential;
    const double pairs = sequential ? 2.0 * V : (1.0 + 3.0 * V) / 2.0;
    out << "Deconvolution: update " << (sequential ? "sequential" : "standard") << ", back projector "
              << (p.backProjection.kind == backProjectorKind::matched ? "matched" : "wiener-butterworth") << ", "
              << (p.numIterAuto ? "numIter auto: until the estimate changes by less than " +
                                      number(autoStopThreshold) + " of its norm, at most " + std::to_string(p.numIter) +
                                      " iterations" + (first.blocks > 1 ? " (and a first pass of as many that measures)" : "")
                                : std::to_string(p.numIter) + " iterations")
              << std::endl;
    const deviceTimes measured = measureDevice(first.blockDims, first.device.devCUDA, c.r.parameters.fftPlanning);
    const double pairSeconds = measured.fftPair;
    const double blocks = static_cast<double>(first.blocks) * (slabs ? static_cast<double>(plan.slabs.size()) : 1.0);
    const std::size_t devices = plan.devices.size();
    // With auto the cap, and with more than one block its measuring pass as well: the most it can take.
    const double iterations = p.numIterAuto && first.blocks > 1 ? 2.0 * p.numIter : p.numIter;
    const double seconds = pairSeconds * pairs * iterations * blocks / static_cast<double>(devices);
    out << "Time: one forward and inverse FFT of " << extentsText(first.blockDims) << " voxels takes "
              << number(pairSeconds * 1000.0) << " ms; " << iterations << " iterations x " << pairs << " pairs x "
              << blocks << (blocks == 1 ? " block" : " blocks") << " on " << devices
              << (devices == 1 ? " device" : " devices") << ": the deconvolution's FFTs take about " << number(seconds)
              << " s"
              << (fftPlansAwaitMeasuring(first.blockDims, c.r.parameters.fftPlanning)
                      ? " (estimated FFT plans, which runs use until measured ones for this size are kept)"
                      : "")
              << std::endl;
    const wholeRunTime run = wholeRunSeconds(plan, p, measured, seconds, iterations * blocks / static_cast<double>(devices));
    std::cout << "Time of the whole run: about " << number(run.total()) << " s (reading " << number(run.reading)
              << " s, weights " << number(run.weights) << " s, warps " << number(run.warps) << " s, deconvolution "
              << number(run.deconvolution) << " s, writing " << number(run.writing) << " s), from a cubic warp measured at "
              << number(measured.warp * 1e9) << " ns and an element-wise pass at " << number(measured.pass * 1e9)
              << " ns a voxel" << std::endl;
    if (p.datasetSeries.size() > 1) {
        // The other pairs have the settings of the one checked, at another time or channel: their
        // files are checked from their headers.
        out << "Series: the other (time point, channel) pairs" << std::endl;
        if (const int status = checkSeriesPairs(c.r, parameterFile, out); status > 0)
            return status;
        out << "Series: " << p.datasetSeries.size() << " (time point, channel) pairs";
        for (const auto& [timepoint, channel] : p.datasetSeries)
            out << " (" << timepoint << ", " << channel << ")";
        out << "; checked every pair's files, the first as a run; the deconvolution's FFTs of all take about "
                  << number(seconds * static_cast<double>(p.datasetSeries.size())) << " s" << std::endl;
    }
    out << "Check: " << warnings << (warnings == 1 ? " warning" : " warnings") << "; " << program
              << " can start" << std::endl;
    return 0;
}

int checkRun(const std::string& parameterFile, int maxGPUs, checkedDriver driver, const driverOutputs& outputs,
             std::ostream& out)
{
    const bool slabs = driver == checkedDriver::slabs;
    const char* program = slabs ? "tarvane_slabs" : "tarvane";
    // Every warning, the parameter reader's as well as the check's own, among the lines and counted.
    int warnings = 0;
    const tarvane::warningListenerScope listener([&](const std::string& text) {
        out << "WARNING: " << text << std::endl;
        ++warnings;
    });
    out << "Checking " << parameterFile << " for " << program << " (headers and PSFs only)" << std::endl;
    checkedRun c;
    try {
        prepare(c, parameterFile, maxGPUs, driver, outputs);
    } catch (...) {
        return reportStop(program, " here", out);
    }
    try {
        return reportPlan(c, parameterFile, program, slabs, warnings, out);
    } catch (...) {
        return reportStop(program, "", out);
    }
}

