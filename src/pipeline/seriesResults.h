// The results of a series of runs, one per (time point, channel) of a dataset: a result found from
// an earlier run is kept only when it was made from the same inputs and settings, as the parts of a
// slab run are. Its fingerprint lives beside it in "<result>.fingerprint", written once the result
// is complete, so a run stopped while writing a result leaves no fingerprint and recomputes it. The
// slab assembly marks its result the same way while it removes the parts.
#pragma once

#include "plan/runParameters.h"

#include <string>

// A fingerprint of everything one run's result is computed from: the inputs and settings of
// resultInputsText (plan/runPlan.h) and the output's kind.
std::string resultFingerprint(const runParameters& p);

// Whether resultPath exists beside a fingerprint file holding fingerprint.
bool isFinishedResult(const std::string& resultPath, const std::string& fingerprint);
// Writes the fingerprint file of a complete result (atomically, replacing an older one).
void markFinishedResult(const std::string& resultPath, const std::string& fingerprint);
// Removes the fingerprint file of resultPath, if any.
void forgetFinishedResult(const std::string& resultPath);
