// Everything one run of a driver holds, from the parameter file to the fused result. A driver owns
// one for the whole run; the driver steps and the schedulers work on its parts.
#pragma once

#include "pipeline/blockScheduler.h"
#include "pipeline/progressReporter.h"
#include "plan/deviceList.h"
#include "plan/runParameters.h"
#include "plan/runPlan.h"
#include "views/multiviewImage.h"

struct fusionRun {
    runParameters parameters;
    deviceList devices;
    multiviewImage<float> full_img{"view"};
    multiviewImage<float> full_psf{"PSF of view"};
    multiviewImage<float> full_weights{"weights of view"};
    runPlan plan;  // what the run does, made before any voxel is computed
    observedPlanes slabData;  // planes along z of the held volumes that hold data (a z slab's)
    fusedVolume result;
    progressListener progress;  // hears the steps' progress besides standard output; empty for the programs
};
