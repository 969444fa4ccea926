#include "pipeline/driverSteps.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <limits>

#include "backend/error.h"
#include "backend/gpuRuntime.h"
#include "backend/hostMemory.h"
#include "pipeline/processClock.h"
#include "pipeline/progressReporter.h"
#include "views/resultOutput.h"
#include "warp/psfInFrame.h"

namespace {

// Runs read; a file the volume reader refuses becomes one line naming the view or PSF, with the
// reader's reason.
template <class Read>
void readNaming(const char* what, int i, const std::string& file, Read&& read)
{
    try {
        read();
    } catch (const tarvane::error& e) {
        if (e.status() != tarvane::status::unusableInput)
            throw;
        std::string why = e.reason();
        const std::string readerPrefix = "cannot read " + file + ": ";
        if (why.rfind(readerPrefix, 0) == 0)
            why.erase(0, readerPrefix.size());
        tarvane::fail(e.status(), "ERROR: cannot read ", what, i, " from file ", file, ": ", why);
    }
}

}  // namespace

void readParameters(fusionRun& r, const std::string& parameterFile)
{
    std::cout << "Reading parameters from XML file" << std::endl;
    readParameterFile(parameterFile, r.parameters);
}

namespace {

// Whether two names reach the same file: the same existing file (also through links), or the same
// path once resolved as far as it exists.
bool sameFile(const std::string& a, const std::string& b)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::equivalent(a, b, ec))
        return true;
    std::error_code ecA, ecB;
    const fs::path resolvedA = fs::weakly_canonical(fs::absolute(a), ecA);
    const fs::path resolvedB = fs::weakly_canonical(fs::absolute(b), ecB);
    return !ecA && !ecB && resolvedA == resolvedB;
}

}  // namespace

void refuseOutputsThatAreInputs(const fusionRun& r, const std::string& parameterFile,
                               const std::vector<std::string>& outputs)
{
    const runParameters& p = r.parameters;
    std::vector<std::pair<std::string, std::string>> inputs = {{parameterFile, "the parameter file"}};
    for (int i = 0; i < p.numViews; ++i) {
        inputs.emplace_back(p.imgFilename[i], "the image of view " + std::to_string(i));
        inputs.emplace_back(p.psfFilename[i], "the PSF of view " + std::to_string(i));
    }
    for (const std::string& output : outputs)
        for (const auto& input : inputs)
            if (sameFile(output, input.first)) {
                tarvane::fail(tarvane::status::refusedParameters, "ERROR: output file ", output,
                              " is also an input of this run (", input.second, ")");
            }
    refuseUnwritableOutputs(outputs);
}

void refuseUnwritableOutputs(const std::vector<std::string>& outputs)
{
    namespace fs = std::filesystem;
    for (const std::string& output : outputs) {
        std::error_code ec;
        if (fs::is_directory(output, ec)) {
            tarvane::fail(tarvane::status::refusedParameters, "ERROR: output file ", output, " is a directory");
        }
        const fs::path given = fs::path(output).parent_path();
        const fs::path folder = given.empty() ? fs::path(".") : given;
        if (!fs::is_directory(folder, ec)) {
            tarvane::fail(tarvane::status::refusedParameters, "ERROR: output folder ", folder.string(),
                          " of output file ", output, " does not exist");
        }
        // Results are written to a temporary in the folder and renamed, so the folder must take
        // new files, whatever the permissions of an earlier result.
        if (access(folder.c_str(), W_OK | X_OK) != 0) {
            tarvane::fail(tarvane::status::refusedParameters, "ERROR: output folder ", folder.string(),
                          " of output file ", output, " is not writable");
        }
    }
}

void findDevices(fusionRun& r, int maxGPUs)
{
    r.devices.queryGPUs(maxGPUs);
    r.devices.listGPUs();
    if (r.devices.GPUinfo.empty())
        tarvane::fail(tarvane::status::failure,
                      "ERROR: no usable GPU found (compute capability 2 or more, not driving a display)");
}

void readViewExtents(const fusionRun& r, int i, std::int64_t dims3[3])
{
    const std::string& file = r.parameters.imgFilename[i];
    readNaming("view ", i, file, [&] { getImageDimensionsFromHeader(viewFilesOf(r.parameters, i), dims3); });
}

std::uint64_t heldHostBytes(const fusionRun& r)
{
    std::uint64_t bytes = 0;
    for (const multiviewImage<float>* volumes : {&r.full_img, &r.full_psf, &r.full_weights})
        for (std::size_t i = 0; i < volumes->size(); ++i)
            bytes += volumes->numBytes(i);
    return bytes;
}

planSource fileSource(fusionRun& r, bool wholeViews, int maxGPUs)
{
    planSource source;
    source.devices = [&r, maxGPUs](std::vector<GPUrecord>& devices) {
        findDevices(r, maxGPUs);
        devices = r.devices.GPUinfo;
    };
    source.view = [&r, wholeViews](int j, volumeExtents& extents) {
        if (!wholeViews) {
            readViewExtents(r, j, extents.data());
            return;
        }
        readView(r, j);
        extents = {r.full_img.dims(j).dims[0], r.full_img.dims(j).dims[1], r.full_img.dims(j).dims[2]};
    };
    source.psf = [&r](int j, volumeExtents& extents) {
        readPSF(r, j);
        extents = {r.full_psf.dims(j).dims[0], r.full_psf.dims(j).dims[1], r.full_psf.dims(j).dims[2]};
    };
    source.viewZeroVoxelSize = [&r] {
        const tarvane::volumeInfo info = tarvane::volumeReader(viewFilesOf(r.parameters, 0)).info();
        return statedVoxelSize{{info.voxelSize[0], info.voxelSize[1], info.voxelSize[2]}, info.voxelSizeStated};
    };
    source.hostMemory = [&r] { return hostMemory::usableBytes() + heldHostBytes(r); };
    source.fileIdentity = inputFileIdentity;
    return source;
}

std::string filesShown(const std::vector<std::string>& files)
{
    std::string text = files[0];
    for (std::size_t k = 1; k < files.size(); ++k)
        text += (k + 1 < files.size() ? ", " : " and ") + files[k];
    return files.size() > 1 ? text + " (their mean)" : text;
}

void readView(fusionRun& r, int i)
{
    const std::string& file = r.parameters.imgFilename[i];
    std::cout << "Reading view " << i << " from " << filesShown(viewFilesOf(r.parameters, i)) << std::endl;
    readNaming("view ", i, file, [&] { r.full_img.readImage(viewFilesOf(r.parameters, i), -1); });
}

void readPSF(fusionRun& r, int i)
{
    const std::string& file = r.parameters.psfFilename[i];
    std::cout << "Reading PSF for view " << i << " from " << filesShown(psfFilesOf(r.parameters, i)) << std::endl;
    readNaming("PSF for view ", i, file, [&] { r.full_psf.readImage(psfFilesOf(r.parameters, i), -1); });
    preparePSF(r, i, " in file " + file);
}

void preparePSF(fusionRun& r, int i, const std::string& origin)
{
    const std::size_t k = static_cast<std::size_t>(i);
    double sum = 0.0;
    for (std::uint64_t j = 0; j < r.full_psf.numElements(k); ++j)
        sum += r.full_psf.host(k)[j];
    if (!(std::isfinite(sum) && sum > 0.0)) {
        tarvane::fail(tarvane::status::refusedData, "ERROR: PSF of view ", i, origin, " sums to ", sum,
                      "; a PSF must sum to a positive number");
    }
    const double coarsening = r.parameters.coarsening;
    if (r.parameters.psfInViewFrame[i]) {
        // Into the frame the output coarsens, whose voxels the PSF is integrated over below.
        double L[3][3];
        linearPartInFrame(r.parameters, i, L);
        for (auto& row : L)
            for (double& a : row)
                a *= coarsening;
        std::vector<float> resampled;
        std::int64_t dims[3];
        psfIntoFrame(r.full_psf.host(k), r.full_psf.dims(k).dims, L, resampled, dims);
        r.full_psf.setImage(k, resampled.data(), dims);
    }
    if (coarsening != 1.0) {
        std::vector<float> coarse;
        std::int64_t dims[3];
        psfCoarsened(r.full_psf.host(k), r.full_psf.dims(k).dims, coarsening, coarse, dims);
        r.full_psf.setImage(k, coarse.data(), dims);
    }
}

weightsScheduler contrastWeights(fusionRun& r)
{
    return weightsScheduler(r.full_img, r.full_weights, r.parameters.numViews,
                            weightSettings{r.parameters.anisotropyZ, r.parameters.weightThreshold});
}

namespace {

// Replaces volume j by its warp into the output frame, announced by `line` and timed. With world
// matrices the frame is a box of the world, which a view may overhang: it is cropped to it.
void warpIntoFrame(multiviewImage<float>& volumes, const runParameters& p, int j, const std::int64_t outDims[3],
                   int interpMode, const std::string& line, const char* what)
{
    const std::int64_t t = readClockTicks();
    std::cout << line << std::endl;
    refuseAsWarpOf(what, j, [&] {
        volumes.applyAffineTransformation(j, outDims, p.A[j].data(), interpMode, p.viewsCropped());
    });
    printTook(t);
}

}  // namespace

void refuseAsWarpOf(const char* what, int j, const std::function<void()>& warp)
{
    try {
        warp();
    } catch (const tarvane::error& e) {
        if (e.status() != tarvane::status::unusableInput)
            throw;
        tarvane::fail(e.status(), "ERROR: cannot warp ", what, j, " into the reference frame: ", e.reason());
    }
}

void warpView(fusionRun& r, int j, const std::int64_t outDims[3])
{
    warpIntoFrame(r.full_img, r.parameters, j, outDims, 3,
                         "Applying affine transformation to view " + std::to_string(j), "view ");
}

void warpWeights(fusionRun& r, int j, const std::int64_t outDims[3])
{
    warpIntoFrame(r.full_weights, r.parameters, j, outDims, 1,
                         "Applying affine transformation to weight array ", "the weights of view ");
}

void announceDebugVolumes(const std::string& parameterFile)
{
    std::cout << "Saving transformed images and weights for all views in file " << parameterFile << "*" << std::endl;
}

namespace {

// Refuses, before anything is deconvolved, blocks whose deconvolution cannot have the host memory
// it needs: one "ERROR: not enough memory ..." line and status 9 rather than blocks cut to what is
// free, so that a run gives the same bytes wherever it fits.
void requireHostBlockMemory(const fusionRun& r, const std::vector<GPUrecord>& devices)
{
    const runParameters& p = r.parameters;
    const int d = r.plan.partition.dimBlockPartition;
    if (gpu::deviceListKind() != gpu::backendKind::host || devices.empty() || d < 0 || d > 2 || r.full_img.size() == 0)
        return;
    const viewDims& frame = r.full_img.dims(0);
    const std::uint32_t Jsize[3] = {static_cast<std::uint32_t>(frame.dims[0]), static_cast<std::uint32_t>(frame.dims[1]),
                                    static_cast<std::uint32_t>(frame.dims[2])};
    const blockWorkload work{p.numViews, r.full_weights.size() > 1, p.lambdaTV > 0, p.update,
                             engineVolumesPerView(p.backProjection.kind) - 3};
    const bool slab = r.slabData.first > 0 || r.slabData.end >= 0;
    const std::string refusal = hostBlockMemoryRefusal(
        hostDeconvolutionNeed(Jsize, d, devices[0].maxSizeDimBlockPartition, work, slab), hostMemory::usableBytes());
    if (!refusal.empty())
        throw tarvane::error(tarvane::status::notEnoughMemory, refusal);
}

}  // namespace

void deconvolveBlocks(fusionRun& r)
{
    const runParameters& p = r.parameters;
    const std::vector<GPUrecord> devices = r.plan.deviceRecords();
    requireHostBlockMemory(r, devices);
    const std::int64_t t = readClockTicks();
    std::cout << "Calculating multiview deconvolution..." << std::endl;
    blockScheduler blocks(r.full_img, r.full_weights, r.full_psf, p.numViews, r.plan.partition,
                          deconvolutionSettings{p.numIter, p.lambdaTV, p.imBackground, p.fftPlanning, p.update,
                                                p.backProjection, p.numIterAuto},
                          r.progress, r.slabData);
    blocks.runMultiviewDeconvolution(devices, r.result);
    printTook(t);
}

void writeResult(const std::string& shownName, const std::string& path, const fusedVolume& volume, bool asUINT16)
{
    reportResultWrite(shownName, [&] {
        if (asUINT16)
            writeVolumeUINT16(path, volume.J.get(), volume.Jsize, resultUINT16scale);
        else
            writeDeconvolutionResultRaw(path, volume.J.get(), volume.Jsize);
    });
}

void reportResultWrite(const std::string& shownName, const std::function<void()>& write)
{
    const std::int64_t t = readClockTicks();
    std::cout << "Writing result to " << shownName << std::endl;
    write();
    printTook(t);
}

void writeOutputFile(const fusionRun& r, const planeSource& planes, const std::uint32_t Jsize[3])
{
    const runParameters& p = r.parameters;
    const std::int64_t t = readClockTicks();
    std::cout << "Writing result to " << p.output->file << std::endl;
    const std::int64_t* frame = r.plan.frame.data();
    const std::uint32_t frame32[3] = {static_cast<std::uint32_t>(frame[0]), static_cast<std::uint32_t>(frame[1]),
                                      static_cast<std::uint32_t>(frame[2])};
    {
        progressReporter progress("Writing", frame32[2]);
        std::uint32_t written = 0;
        writeResultFrame(p.output->file, p.output->type, planes, Jsize, frame32, r.plan.voxelSize.data(),
                         r.plan.voxelSizeStated, r.plan.worldOrigin.data(),
                         [&](std::uint32_t planes) {
                             written += planes;
                             progress.advance(planes, "plane " + std::to_string(written) + " of " +
                                                          std::to_string(frame32[2]));
                         });
    }
    printTook(t);
}

void refuseBackgroundAboveViews(const fusionRun& r)
{
    const float background = r.parameters.imBackground;
    float largest = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < r.full_img.size(); ++i) {
        const float* voxels = r.full_img.host(i);
        const std::size_t n = r.full_img.numElements(i);
        if (n > 0)
            largest = std::max(largest, *std::max_element(voxels, voxels + n));
    }
    if (r.full_img.size() == 0 || largest > background)
        return;
    tarvane::fail(tarvane::status::refusedData, "ERROR: deconvolution attribute imBackground ", background,
                  " is at or above every voxel of every view: the result would be all zero");
}
