// Whole-volume driver: fuses all views of a specimen held in host memory at once.
#include <cmath>
#include <cstdint>
#include <iostream>
#include <string>

#include "blockPartition.h"
#include "driverArguments.h"
#include "multiGPUblockController.h"
#include "processClock.h"
#include "resultFileName.h"
#include "resultOutput.h"
#include "weigthsBlurryMeasure.h"

namespace {

// Every view and PSF is read into the controller; a file that cannot be read stops the run
// here, before anything is computed on partial data.
int readViewsAndPSFs(multiGPUblockController& controller)
{
    for (int i = 0; i < controller.numViews; ++i) {
        const std::int64_t t = readClockTicks();
        std::cout << "Reading view " << i << std::endl;
        int status = controller.full_img.readImage(controller.imgFilename[i], -1);
        if (status > 0) {
            std::cout << "ERROR: cannot read view " << i << " from file " << controller.imgFilename[i] << std::endl;
            return status;
        }
        std::cout << "Reading PSF for view " << i << std::endl;
        status = controller.full_psf.readImage(controller.psfFilename[i], -1);
        if (status > 0) {
            std::cout << "ERROR: cannot read PSF for view " << i << " from file " << controller.psfFilename[i]
                      << std::endl;
            return status;
        }
        printTook(t);
    }
    return 0;
}

// Brings every view (cubic) and weight array (trilinear) into the output frame.
int warpViewsAndWeights(multiGPUblockController& controller, const std::int64_t outDims[3])
{
    for (int j = 0; j < controller.numViews; ++j) {
        std::int64_t t = readClockTicks();
        std::cout << "Applying affine transformation to view " << j << std::endl;
        int status = controller.full_img.applyAffineTransformation(j, outDims, controller.A[j].data(), 3);
        if (status > 0) {
            std::cout << "ERROR: cannot warp view " << j << " into the reference frame" << std::endl;
            return status;
        }
        printTook(t);
        t = readClockTicks();
        std::cout << "Applying affine transformation to weight array " << std::endl;
        status = controller.full_weights.applyAffineTransformation(j, outDims, controller.A[j].data(), 1);
        if (status > 0) {
            std::cout << "ERROR: cannot warp the weights of view " << j << " into the reference frame" << std::endl;
            return status;
        }
        printTook(t);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::int64_t t_start = readClockTicks();
    const driverArguments args = parseDriverArguments(argc, argv, TARVANE_DEFAULT_PARAMETER_FILE);

    std::cout << "Reading parameters from XML file" << std::endl;
    multiGPUblockController controller(args.parameterFile);
    setWeightThreshold(controller.weightThreshold);

    controller.queryGPUs(args.maxGPUs);
    controller.listGPUs();
    if (controller.GPUinfo.empty()) {
        std::cout << "ERROR: no usable GPU found (compute capability 2 or more, not driving a display)" << std::endl;
        return 1;
    }

    int status = readViewsAndPSFs(controller);
    if (status > 0)
        return status;

    std::int64_t t = readClockTicks();
    std::cout << "Calculating constrast weights for each view in GPU" << std::endl;
    controller.calculateWeightsAllViews();
    printTook(t);

    std::cout << "We assume first view is the reference. So its affine transformation is just a scalign in Z"
              << std::endl;
    const viewDims& reference = controller.full_img.dimsVec[0];
    const float depth = std::ceil(static_cast<float>(reference.dims[2]) * controller.anisotropyZ);
    // A zero, negative or absurd z scale would size every warped volume from garbage.
    if (!(depth >= 1.0f && depth <= 2147483647.0f)) {
        std::cout << "ERROR: z scale " << controller.anisotropyZ << " of the reference view gives no usable output depth"
                  << std::endl;
        return 3;
    }
    std::int64_t outDims[3] = {reference.dims[0], reference.dims[1], static_cast<std::int64_t>(depth)};

    controller.findBestBlockPartitionDimension();
    for (int d = 0; d < 3; ++d)
        if (d != controller.dimBlockPartition)
            outDims[d] = ceilToGoodFFTsize(static_cast<std::uint32_t>(outDims[d]));

    status = warpViewsAndWeights(controller, outDims);
    if (status > 0)
        return status;

    if (controller.verbose > 0) {
        std::cout << "Saving transformed images and weights for all views in file " << args.parameterFile << "*"
                  << std::endl;
        for (int j = 0; j < controller.numViews; ++j)
            controller.full_img.writeViewFloat32(args.parameterFile + "_debug_img_" + std::to_string(j) + ".vxs", j);
    }

    controller.findMaxBlockPartitionSizeAllGPUs();

    t = readClockTicks();
    std::cout << "Calculating multiview deconvolution..." << std::endl;
    status = controller.runMultiviewDeconvolution(&multiGPUblockController::multiviewDeconvolutionBlockWise);
    if (status > 0)
        return status;
    printTook(t);

    const std::string baseName =
        resultBaseName(controller.imgFilename[0], controller.prefix, controller.numIter, controller.lambdaTV);
    t = readClockTicks();
    std::cout << "Writing result to " << baseName << std::endl;
    if (controller.saveAsUINT16)
        status = writeVolumeUINT16(baseName + ".vxs", controller.J.get(), controller.Jsize, 16384.0f);
    else
        status = controller.writeDeconvolutionResultRaw(baseName + ".raw");
    if (status > 0) {
        std::cout << "ERROR: writing result" << std::endl;
        return status;
    }
    printTook(t);

    printTotalProcessTook(t_start);
    return 0;
}
