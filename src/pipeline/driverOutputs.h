// The files each driver writes for a parameter file, for the refusal of an output that is an input
// (the run's own and --check's, from the programs and from Python).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "plan/runParameters.h"

// tarvane with verbose: view j warped into the output frame.
std::string debugViewName(const std::string& parameterFile, int j);
// tarvane: the result (the raw form with its header) and, with verbose, the warped views.
std::vector<std::string> wholeVolumeOutputs(const runParameters& p, const std::string& parameterFile);

// tarvane_slabs' result: the output element's file, or by default a 16-bit vxs file named after view 0.
std::string slabResultName(const runParameters& p);
// tarvane_slabs: the result and, with verbose, each of numSlabs slabs' warped views and weights.
std::vector<std::string> slabOutputs(const runParameters& p, const std::string& parameterFile, std::size_t numSlabs);
