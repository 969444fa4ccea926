// The views of a run named by a BigStitcher dataset instead of view elements:
//     <dataset file="dataset.xml" timepoints="0" channels="0" angles="all" illuminations="all"/>
//     <psf angle="1" channel="0" file="psf_a1_c0.tif"/>   (optional, per angle and channel)
// A selection of several (time point, channel) pairs is a series: its output file names the pairs
// with {t} and {c} ({t:4}: zero padded to 4 digits), or is one 5D vxs file, and each pair is fused
// as a run of its own.
#pragma once

#include "plan/runParameters.h"

#include <string>
#include <utility>
#include <vector>

class xmlElement;

// Fills the views of p for the pair p.datasetPair (none: the selection's first), the selection's
// pairs into p.datasetSeries, and, with <output frame="box" box="name"/>, the output box. A refusal
// throws tarvane::error (status::refusedParameters; status::unusableInput for a registration that
// is not invertible).
void readDatasetViews(const xmlElement& document, const std::string& paramFilePath, runParameters& p);

// The (time point, channel) pairs the parameter file's dataset element selects, read without a
// line; empty when it has none or cannot be read (the run then says why).
std::vector<std::pair<int, int>> datasetSeriesOf(const std::string& paramFilePath);

// Whether an output name holds {t} or {c} (optionally {t:width}); the name with them filled in.
bool hasPairPlaceholders(const std::string& name);
std::string withPairPlaceholders(const std::string& name, int timepoint, int channel);

// Whether an output name of a series is one 5D vxs file (t, c, z, y, x): no {t} or {c}, ending in
// .vxs. Each pair's result is first a 3D part file of its own beside it (seriesPartName), so that a
// stopped series keeps the pairs it finished.
bool isSeriesVolumeName(const std::string& name);
std::string seriesPartName(const std::string& volume, int timepoint, int channel);
