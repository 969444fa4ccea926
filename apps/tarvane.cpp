// Whole-volume driver: fuses all views of a specimen held in host memory at once.
#include <iostream>
#include <string>

#include "driverArguments.h"
#include "multiGPUblockController.h"
#include "processClock.h"
#include "weigthsBlurryMeasure.h"

int main(int argc, char** argv)
{
    const std::int64_t t_start = readClockTicks();
    const driverArguments args = parseDriverArguments(argc, argv, TARVANE_DEFAULT_PARAMETER_FILE);

    std::cout << "Reading parameters from XML file" << std::endl;
    multiGPUblockController controller(args.parameterFile);
    setWeightThreshold(controller.weightThreshold);

    printTotalProcessTook(t_start);
    return 0;
}
