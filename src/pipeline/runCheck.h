// --check of both drivers: what a run would do and need, found from the parameter file, the views'
// headers and the PSFs (small) before anything is computed, with a warning for every value that
// suggests a mistake. It runs the run's own refusals in the run's order, so it stops where the run
// would stop, with the same line and status.
#pragma once

#include <cstdint>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "pipeline/fusionRun.h"
#include "pipeline/registrationCheck.h"
#include "plan/runParameters.h"

enum class checkedDriver { wholeVolume, slabs };

// The files a driver would write for these parameters, for the refusal of outputs that are inputs;
// numSlabs: the slabs tarvane_slabs would process (0 for tarvane).
using driverOutputs =
    std::function<std::vector<std::string>(const runParameters&, const std::string& parameterFile, std::size_t numSlabs)>;

// Prints the output frame and z scale, every view's footprint, every PSF's extents and centring,
// the block partition per device, the memory both drivers would need beside the limits they would
// use, and the deconvolution's time from a timing of the FFTs of one block; "WARNING: " lines for
// suspicious values, and a last line "Check: ..." saying how many. Returns 0 when the run can
// start, or the status the run would end with after its refusal line (tarvane::status::notEnoughMemory when
// the driver's need exceeds the memory it can get).
// Its own lines, warnings and refusal go to out; those of the steps it runs (the devices, what
// is read) to standard output, which is out for the programs.
int checkRun(const std::string& parameterFile, int maxGPUs, checkedDriver driver, const driverOutputs& outputs,
             std::ostream& out = std::cout);

// How a caller of planWarnings differs from --check.
struct planWarningOptions {
    // The name of the PSFs' frame setting that warnings suggest: the parameter file's attribute, or
    // the Python package's argument.
    std::string psfFrameSetting = "psfFrame";
    // Whether the views are compared where they overlap (measureRunAgreement, which reads every
    // view coarsely); a job of a run cut into jobs leaves that to the job that starts it.
    bool compareViews = true;
    // Where views that r neither holds nor names by file are read (measureRunAgreement).
    viewPlanesOf planes;
};

// The warnings --check gives about the views, PSFs and matrices of a planned run (r.plan made and
// r.full_psf holding the PSFs as the deconvolution gets them), without their "WARNING: ", one per
// line, in the check's order; printPlanWarnings prints them as the check does, for a run to give
// them before it computes.
std::vector<std::string> planWarnings(const fusionRun& r, const planWarningOptions& options = {});
void printPlanWarnings(const fusionRun& r, const planWarningOptions& options = {});

// Where a PSF lies in its box: the centre voxel the engine moves to the origin (extents / 2 rounded
// down), the centre of mass and the standard deviation about it along x, y, z (negative values
// left out).
struct psfShape {
    std::int64_t centre[3] = {0, 0, 0};
    double centreOfMass[3] = {0, 0, 0};
    double spread[3] = {0, 0, 0};
};
psfShape measurePSF(const float* psf, const std::int64_t dims[3]);

// Extent a PSF of this spread needs along an axis: +- 3 standard deviations, odd. --check warns
// about a PSF box more than twice as long, along some axis, as its longest spread needs.
std::int64_t extentForSpread(double spread);

