#include "pipeline/driverSteps.h"

#include <cmath>
#include <iostream>

#include "pipeline/processClock.h"
#include "views/resultOutput.h"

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
    std::cout << "Reading view " << i << std::endl;
    const std::string& file = r.parameters.imgFilename[i];
    const int status = r.full_img.readImage(file, -1);
    return status > 0 ? unreadable("view ", i, file, status) : 0;
}

int readPSF(fusionRun& r, int i)
{
    std::cout << "Reading PSF for view " << i << std::endl;
    const std::string& file = r.parameters.psfFilename[i];
    const int status = r.full_psf.readImage(file, -1);
    return status > 0 ? unreadable("PSF for view ", i, file, status) : 0;
}

weightsScheduler contrastWeights(fusionRun& r)
{
    return weightsScheduler(r.full_img, r.full_weights, r.parameters.numViews,
                            weightSettings{r.parameters.anisotropyZ, r.parameters.weightThreshold});
}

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

void roundOutputFrame(fusionRun& r, std::int64_t outDims[3])
{
    r.partition = findBestBlockPartitionDimension(r.full_psf);
    for (int d = 0; d < 3; ++d)
        if (d != r.partition.dimBlockPartition)
            outDims[d] = ceilToGoodFFTsize(static_cast<std::uint32_t>(outDims[d]));
}

namespace {

// Replaces volume j by its warp into the output frame, announced by `line` and timed.
int warpIntoFrame(multiviewImage<float>& volumes, const float A[16], int j, const std::int64_t outDims[3],
                  int interpMode, const std::string& line, const char* what)
{
    const std::int64_t t = readClockTicks();
    std::cout << line << std::endl;
    const int status = volumes.applyAffineTransformation(j, outDims, A, interpMode);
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
    return warpIntoFrame(r.full_img, r.parameters.A[j].data(), j, outDims, 3,
                         "Applying affine transformation to view " + std::to_string(j), "view ");
}

int warpWeights(fusionRun& r, int j, const std::int64_t outDims[3])
{
    return warpIntoFrame(r.full_weights, r.parameters.A[j].data(), j, outDims, 1,
                         "Applying affine transformation to weight array ", "the weights of view ");
}

void announceDebugVolumes(const std::string& parameterFile)
{
    std::cout << "Saving transformed images and weights for all views in file " << parameterFile << "*" << std::endl;
}

int deconvolveBlocks(fusionRun& r)
{
    const runParameters& p = r.parameters;
    std::uint32_t Jsize[3];
    resultExtents(r.full_img, Jsize);
    r.devices.findMaxBlockPartitionSizeAllGPUs(Jsize, r.partition.dimBlockPartition, p.numViews);

    const std::int64_t t = readClockTicks();
    std::cout << "Calculating multiview deconvolution..." << std::endl;
    blockScheduler blocks(r.full_img, r.full_weights, r.full_psf, p.numViews, r.partition,
                          deconvolutionSettings{p.numIter, p.lambdaTV, p.imBackground, p.update});
    const int status = blocks.runMultiviewDeconvolution(r.devices.GPUinfo, r.result);
    if (status > 0)
        return status;
    printTook(t);
    return 0;
}

int writeResult(const std::string& shownName, const std::string& path, const fusedVolume& volume, bool asUINT16)
{
    const std::int64_t t = readClockTicks();
    std::cout << "Writing result to " << shownName << std::endl;
    const int status = asUINT16 ? writeVolumeUINT16(path, volume.J.get(), volume.Jsize, 16384.0f)
                                : writeDeconvolutionResultRaw(path, volume.J.get(), volume.Jsize);
    if (status > 0) {
        std::cout << "ERROR: writing result" << std::endl;
        return status;
    }
    printTook(t);
    return 0;
}
