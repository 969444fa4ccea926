#include "pipeline/driverSteps.h"

#include <cmath>
#include <iostream>
#include <string>

#include "pipeline/blockPartition.h"
#include "pipeline/multiGPUblockController.h"
#include "pipeline/processClock.h"

namespace {

int unreadable(const char* what, int i, const std::string& file, int status)
{
    std::cout << "ERROR: cannot read " << what << i << " from file " << file << std::endl;
    return status;
}

}  // namespace

int requireUsableGPU(const multiGPUblockController& c)
{
    if (!c.GPUinfo.empty())
        return 0;
    std::cout << "ERROR: no usable GPU found (compute capability 2 or more, not driving a display)" << std::endl;
    return 1;
}

int readViewExtents(const multiGPUblockController& c, int i, std::int64_t dims3[3])
{
    const int status = getImageDimensionsFromHeader(c.imgFilename[i], dims3);
    return status > 0 ? unreadable("view ", i, c.imgFilename[i], status) : 0;
}

int readView(multiGPUblockController& c, int i)
{
    std::cout << "Reading view " << i << std::endl;
    const int status = c.full_img.readImage(c.imgFilename[i], -1);
    return status > 0 ? unreadable("view ", i, c.imgFilename[i], status) : 0;
}

int readPSF(multiGPUblockController& c, int i)
{
    std::cout << "Reading PSF for view " << i << std::endl;
    const int status = c.full_psf.readImage(c.psfFilename[i], -1);
    return status > 0 ? unreadable("PSF for view ", i, c.psfFilename[i], status) : 0;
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

void roundOutputFrame(multiGPUblockController& c, std::int64_t outDims[3])
{
    c.findBestBlockPartitionDimension();
    for (int d = 0; d < 3; ++d)
        if (d != c.dimBlockPartition)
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

int warpView(multiGPUblockController& c, int j, const std::int64_t outDims[3])
{
    return warpIntoFrame(c.full_img, c.A[j].data(), j, outDims, 3,
                         "Applying affine transformation to view " + std::to_string(j), "view ");
}

int warpWeights(multiGPUblockController& c, int j, const std::int64_t outDims[3])
{
    return warpIntoFrame(c.full_weights, c.A[j].data(), j, outDims, 1, "Applying affine transformation to weight array ",
                         "the weights of view ");
}
