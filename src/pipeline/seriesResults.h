// The results of a series of runs, one per (time point, channel) of a dataset: a result found from
// an earlier run is kept only when it was made from the same inputs and settings, as the parts of a
// slab run are. Its fingerprint lives beside it in "<result>.fingerprint", written once the result
// is complete, so a run stopped while writing a result leaves no fingerprint and recomputes it. The
// slab assembly marks its result the same way while it removes the parts.
//
// A series written into one 5D vxs file has a part file per pair (seriesPartName) until every pair
// is finished; the parts are then joined into the file, whose fingerprint file holds the pairs'
// fingerprints, one per line, and the parts go.
#pragma once

#include "pipeline/fusionRun.h"
#include "plan/runParameters.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

// A fingerprint of everything one run's result is computed from: the inputs and settings of
// resultInputsText (plan/runPlan.h) and the output's kind.
std::string resultFingerprint(const runParameters& p);

// Whether resultPath exists beside a fingerprint file holding fingerprint.
bool isFinishedResult(const std::string& resultPath, const std::string& fingerprint);
// Writes the fingerprint file of a complete result (atomically, replacing an older one).
void markFinishedResult(const std::string& resultPath, const std::string& fingerprint);
// Removes the fingerprint file of resultPath, if any.
void forgetFinishedResult(const std::string& resultPath);

// Fuses the (time point, channel) pairs of the parameter file's dataset series one after the other
// with fusePair (given r with its parameters read for the pair), each announced as "Time point t,
// channel c: k of n" with the time left. Results finished earlier from the same inputs and
// settings are kept; a 5D vxs output is joined from the pairs' parts at the end. The failure of a
// pair is thrown on (the pairs after it are not fused).
void fuseDatasetSeries(const std::string& parameterFile, const std::vector<std::pair<int, int>>& series,
                       const std::function<void(fusionRun&)>& fusePair);
