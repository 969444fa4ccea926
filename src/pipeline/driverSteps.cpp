#include "pipeline/driverSteps.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>

#include "backend/error.h"
#include "backend/gpuRuntime.h"
#include "backend/hostMemory.h"
#include "engine/convolutionTexture.h"
#include "pipeline/processClock.h"
#include "pipeline/progressReporter.h"
#include "plan/zSlabPartition.h"
#include "views/resultOutput.h"
#include "warp/affineTransform.h"
#include "warp/psfInFrame.h"
#include "weights/weigthsBlurryMeasure.h"

namespace {

int unreadable(const char* what, int i, const std::string& file, int status)
{
    std::cout << "ERROR: cannot read " << what << i << " from file " << file << std::endl;
    return status;
}

}  // namespace

int readParameters(fusionRun& r, const std::string& parameterFile)
{
    std::cout << "Reading parameters from XML file" << std::endl;
    return readParameterFile(parameterFile, r.parameters);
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

int refuseOutputsThatAreInputs(const fusionRun& r, const std::string& parameterFile,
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
                std::cout << "ERROR: output file " << output << " is also an input of this run (" << input.second
                          << ")" << std::endl;
                return statusParameterRefused;
            }
    return 0;
}

int findDevices(fusionRun& r, int maxGPUs)
{
    r.devices.queryGPUs(maxGPUs);
    r.devices.listGPUs();
    if (!r.devices.GPUinfo.empty())
        return 0;
    std::cout << "ERROR: no usable GPU found (compute capability 2 or more, not driving a display)" << std::endl;
    return 1;
}

int readViewExtents(const fusionRun& r, int i, std::int64_t dims3[3])
{
    const std::string& file = r.parameters.imgFilename[i];
    const int status = getImageDimensionsFromHeader(file, dims3);
    return status > 0 ? unreadable("view ", i, file, status) : 0;
}

int readView(fusionRun& r, int i)
{
    const std::string& file = r.parameters.imgFilename[i];
    std::cout << "Reading view " << i << " from " << file << std::endl;
    const int status = r.full_img.readImage(file, -1);
    return status > 0 ? unreadable("view ", i, file, status) : 0;
}

int readPSF(fusionRun& r, int i)
{
    const std::string& file = r.parameters.psfFilename[i];
    std::cout << "Reading PSF for view " << i << " from " << file << std::endl;
    const int status = r.full_psf.readImage(file, -1);
    if (status > 0)
        return unreadable("PSF for view ", i, file, status);
    return preparePSF(r, i, " in file " + file);
}

int preparePSF(fusionRun& r, int i, const std::string& origin)
{
    const std::size_t k = static_cast<std::size_t>(i);
    double sum = 0.0;
    for (std::uint64_t j = 0; j < r.full_psf.numElements(k); ++j)
        sum += r.full_psf.host(k)[j];
    if (!(std::isfinite(sum) && sum > 0.0)) {
        std::cout << "ERROR: PSF of view " << i << origin << " sums to " << sum
                  << "; a PSF must sum to a positive number" << std::endl;
        return statusDataRefused;
    }
    if (r.parameters.psfInViewFrame[i]) {
        double L[3][3];
        linearPartInFrame(r.parameters, i, L);
        std::vector<float> resampled;
        std::int64_t dims[3];
        psfIntoFrame(r.full_psf.host(k), r.full_psf.dims(k).dims, L, resampled, dims);
        r.full_psf.setImage(k, resampled.data(), dims);
    }
    return 0;
}

weightsScheduler contrastWeights(fusionRun& r)
{
    return weightsScheduler(r.full_img, r.full_weights, r.parameters.numViews,
                            weightSettings{r.parameters.anisotropyZ, r.parameters.weightThreshold});
}

int checkZScaleForWeights(float anisotropyZ)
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
        return 0;
    std::cout << "ERROR: z scale " << anisotropyZ << " of the reference view is too small for the contrast "
              << "weights: their smoothing along z needs more than " << MAX_KERNEL_LENGTH << " taps" << std::endl;
    return statusDataRefused;
}

void choosePartition(fusionRun& r)
{
    const runParameters& p = r.parameters;
    r.partition = findBestBlockPartitionDimension(r.full_psf);
    const std::int64_t extent = r.partition.psfExtentBlockPartition;
    r.partition.overlap = seamPlanes(p.overlap, automaticOverlap(extent, p.update));
    r.partition.guard = seamPlanes(p.guard, automaticGuard(extent, p.update));
}

void roundOutputFrame(fusionRun& r, std::int64_t outDims[3])
{
    choosePartition(r);
    for (int d = 0; d < 3; ++d)
        if (d != r.partition.dimBlockPartition)
            outDims[d] = ceilToGoodFFTsize(static_cast<std::uint32_t>(outDims[d]));
}

int settleSlabLength(runParameters& p)
{
    if (p.blockZsize <= 0) {
        std::cout << "ERROR: blockSize is negative. Use tarvane for better performance" << std::endl;
        return 2;
    }
    // Slabs are deconvolved one after another (or as separate jobs): they could not agree on one
    // count without deconvolving every slab twice.
    if (p.numIterAuto) {
        std::cout << "ERROR: numIter=\"auto\" needs the whole frame in one run; tarvane_slabs takes a number of "
                     "iterations (run tarvane --check or tarvane with auto to find it)"
                  << std::endl;
        return 2;
    }
    p.blockZsize = static_cast<std::int32_t>(floorToGoodFFTsize(static_cast<std::uint32_t>(p.blockZsize)));
    return 0;
}

int planSlabOverlap(const runParameters& p, std::int64_t outDimsZ, std::int64_t maxPSFz, slabCut& cut)
{
    cut.overlap = seamPlanes(p.overlap, automaticOverlap(maxPSFz, p.update));
    cut.guard = guardPlanes(outDimsZ, p.blockZsize, seamPlanes(p.guard, automaticGuard(maxPSFz, p.update)));
    cut.chunk = chunkSize(outDimsZ, p.blockZsize, cut.overlap, cut.guard);
    cut.depth = slabDepth(outDimsZ, p.blockZsize);
    if (cut.chunk <= 0) {
        std::cout << "ERROR: chunksize (" << cut.chunk
                  << ") is negative. Please increase the blockZsize attribute or reduce PSF size on Z" << std::endl;
        return 3;
    }
    // One slab of the whole depth has no overlap to refuse it by, but its PSFs must fit it all the same.
    if (maxPSFz > cut.depth) {
        std::cout << "ERROR: the PSFs reach " << maxPSFz << " planes along z, more than a slab of " << cut.depth
                  << " planes holds. Please increase the blockZsize attribute or reduce PSF size on Z" << std::endl;
        return 3;
    }
    std::cout << "Maximum PSF block size in Z is " << maxPSFz << " pixels. Code called with Z blocks of size "
              << p.blockZsize << " pixels. Effective number of planes per iteration is " << cut.chunk << std::endl;
    return 0;
}

int checkViewsAgainstFrame(const fusionRun& r, const std::vector<std::array<std::int64_t, 3>>& viewExtents,
                           const std::int64_t outDims[3], bool weighted)
{
    const runParameters& p = r.parameters;
    for (int j = 0; j < p.numViews; ++j) {
        const double share = warpedFootprint(viewExtents[j].data(), outDims, p.A[j].data());
        if (share < minimumViewFootprint) {
            std::cout << "ERROR: view " << j << " covers " << share * 100.0 << " % of the output frame through "
                      << "its matrix " << (p.worldMatrices() ? "affine" : "A") << ", less than "
                      << minimumViewFootprint * 100.0 << " %" << std::endl;
            return statusParameterRefused;
        }
    }
    // Without a whole tile in its planes a view has no measurable contrast: its weights would be
    // undefined and would wipe out every view's contribution.
    if (!weighted || p.numViews < 2)
        return 0;
    for (int j = 0; j < p.numViews; ++j) {
        const std::array<std::int64_t, 3>& e = viewExtents[j];
        if (!contrastMeasurable(e.data())) {
            std::cout << "ERROR: view " << j << " is " << e[0] << " x " << e[1] << " x " << e[2]
                      << " pixels; the contrast weights that fuse several views need planes of at least "
                      << contrastTileSize() << " x " << contrastTileSize() << " pixels" << std::endl;
            return statusDataRefused;
        }
    }
    return 0;
}

namespace {

// Replaces volume j by its warp into the output frame, announced by `line` and timed. With world
// matrices the frame is a box of the world, which a view may overhang: it is cropped to it.
int warpIntoFrame(multiviewImage<float>& volumes, const runParameters& p, int j, const std::int64_t outDims[3],
                  int interpMode, const std::string& line, const char* what)
{
    const std::int64_t t = readClockTicks();
    std::cout << line << std::endl;
    const int status = volumes.applyAffineTransformation(j, outDims, p.A[j].data(), interpMode, p.worldMatrices());
    if (status > 0) {
        std::cout << "ERROR: cannot warp " << what << j << " into the reference frame" << std::endl;
        return status;
    }
    printTook(t);
    return 0;
}

}  // namespace

int warpView(fusionRun& r, int j, const std::int64_t outDims[3])
{
    return warpIntoFrame(r.full_img, r.parameters, j, outDims, 3,
                         "Applying affine transformation to view " + std::to_string(j), "view ");
}

int warpWeights(fusionRun& r, int j, const std::int64_t outDims[3])
{
    return warpIntoFrame(r.full_weights, r.parameters, j, outDims, 1,
                         "Applying affine transformation to weight array ", "the weights of view ");
}

void announceDebugVolumes(const std::string& parameterFile)
{
    std::cout << "Saving transformed images and weights for all views in file " << parameterFile << "*" << std::endl;
}

namespace {

// Refuses, before anything is computed, blocks whose deconvolution cannot have the host memory it
// needs: one "ERROR: not enough memory ..." line and status 9 rather than blocks cut to what is free.
void requireHostBlockMemory(const fusionRun& r, const std::uint32_t Jsize[3], const blockWorkload& work)
{
    const int d = r.partition.dimBlockPartition;
    if (gpu::deviceListKind() != gpu::backendKind::host || r.devices.GPUinfo.empty() || d < 0 || d > 2)
        return;
    std::uint32_t blockDims[3] = {Jsize[0], Jsize[1], Jsize[2]};
    blockDims[d] = std::min(Jsize[d], r.devices.GPUinfo[0].maxSizeDimBlockPartition);
    const bool cut = blockDims[d] < Jsize[d] || r.slabData.first > 0 || r.slabData.end >= 0;
    const std::uint64_t result = 4ull * Jsize[0] * Jsize[1] * Jsize[2];
    const std::uint64_t need =
        result + deconvolutionBlockBytes(blockDims, work.numViews, work.useWeights, work.totalVariation, work.update, cut);
    const std::uint64_t available = hostMemory::usableBytes();
    if (need > available)
        throw tarvane::error(tarvane::statusNotEnoughMemory,
                             "ERROR: not enough memory: the deconvolution of blocks of " + std::to_string(blockDims[0]) +
                                 " x " + std::to_string(blockDims[1]) + " x " + std::to_string(blockDims[2]) +
                                 " voxels and its result need " + std::to_string(need) + " bytes, available " +
                                 std::to_string(available) + " bytes (blockPlanes or tarvane_slabs cut smaller blocks)");
}

}  // namespace

int deconvolveBlocks(fusionRun& r)
{
    const runParameters& p = r.parameters;
    std::uint32_t Jsize[3];
    resultExtents(r.full_img, Jsize);
    const blockWorkload work{p.numViews, r.full_weights.size() > 1, p.lambdaTV > 0, p.update};
    r.devices.findMaxBlockPartitionSizeAllGPUs(Jsize, r.partition.dimBlockPartition, work, p.blockPlanes);
    requireHostBlockMemory(r, Jsize, work);

    const std::int64_t t = readClockTicks();
    std::cout << "Calculating multiview deconvolution..." << std::endl;
    blockScheduler blocks(r.full_img, r.full_weights, r.full_psf, p.numViews, r.partition,
                          deconvolutionSettings{p.numIter, p.lambdaTV, p.imBackground, p.fftPlanning, p.update,
                                                p.backProjection, p.numIterAuto},
                          r.progress, r.slabData);
    const int status = blocks.runMultiviewDeconvolution(r.devices.GPUinfo, r.result);
    if (status > 0)
        return status;
    printTook(t);
    return 0;
}

int writeResult(const std::string& shownName, const std::string& path, const fusedVolume& volume, bool asUINT16)
{
    return reportResultWrite(shownName, [&] {
        return asUINT16 ? writeVolumeUINT16(path, volume.J.get(), volume.Jsize, resultUINT16scale)
                        : writeDeconvolutionResultRaw(path, volume.J.get(), volume.Jsize);
    });
}

int reportResultWrite(const std::string& shownName, const std::function<int()>& write)
{
    const std::int64_t t = readClockTicks();
    std::cout << "Writing result to " << shownName << std::endl;
    const int status = write();
    if (status > 0) {
        std::cout << "ERROR: writing result" << std::endl;
        return status;
    }
    printTook(t);
    return 0;
}

void writeOutputFile(const fusionRun& r, const planeSource& planes, const std::uint32_t Jsize[3],
                     const std::int64_t frame[3])
{
    const runParameters& p = r.parameters;
    const std::int64_t t = readClockTicks();
    std::cout << "Writing result to " << p.output->file << std::endl;
    const tarvane::volumeInfo reference = tarvane::readVolumeInfo(p.imgFilename[0]);
    float voxelSize[3];
    outputVoxelSize(p, reference.voxelSize, voxelSize);
    const std::uint32_t frame32[3] = {static_cast<std::uint32_t>(frame[0]), static_cast<std::uint32_t>(frame[1]),
                                      static_cast<std::uint32_t>(frame[2])};
    {
        progressReporter progress("Writing", frame32[2]);
        std::uint32_t written = 0;
        writeResultFrame(p.output->file, p.output->type, planes, Jsize, frame32, voxelSize,
                         [&](std::uint32_t planes) {
                             written += planes;
                             progress.advance(planes, "plane " + std::to_string(written) + " of " +
                                                          std::to_string(frame32[2]));
                         });
    }
    printTook(t);
}
