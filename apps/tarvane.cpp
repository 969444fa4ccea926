// Whole-volume driver: fuses all views of a specimen held in host memory at once.
#include <cstdint>
#include <iostream>
#include <string>

#include "pipeline/driverArguments.h"
#include "pipeline/driverSteps.h"
#include "pipeline/multiGPUblockController.h"
#include "pipeline/processClock.h"
#include "views/resultFileName.h"
#include "views/resultOutput.h"
#include "weights/weigthsBlurryMeasure.h"

namespace {

// Every view and PSF is read into the controller; a file that cannot be read stops the run
// here, before anything is computed on partial data.
int readViewsAndPSFs(multiGPUblockController& controller)
{
    for (int i = 0; i < controller.numViews; ++i) {
        const std::int64_t t = readClockTicks();
        int status = readView(controller, i);
        if (status == 0)
            status = readPSF(controller, i);
        if (status > 0)
            return status;
        printTook(t);
    }
    return 0;
}

// Brings every view (cubic) and weight array (trilinear) into the output frame.
int warpViewsAndWeights(multiGPUblockController& controller, const std::int64_t outDims[3])
{
    for (int j = 0; j < controller.numViews; ++j) {
        int status = warpView(controller, j, outDims);
        if (status == 0)
            status = warpWeights(controller, j, outDims);
        if (status > 0)
            return status;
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
    int status = requireUsableGPU(controller);
    if (status > 0)
        return status;

    status = readViewsAndPSFs(controller);
    if (status > 0)
        return status;

    std::int64_t t = readClockTicks();
    std::cout << "Calculating constrast weights for each view in GPU" << std::endl;
    controller.calculateWeightsAllViews();
    printTook(t);

    std::cout << "We assume first view is the reference. So its affine transformation is just a scalign in Z"
              << std::endl;
    std::int64_t outDims[3];
    status = outputFrameExtents(controller.full_img.dimsVec[0].dims, controller.anisotropyZ, outDims);
    if (status > 0)
        return status;
    roundOutputFrame(controller, outDims);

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
