// The views of a run named by a BigStitcher dataset instead of view elements:
//     <dataset file="dataset.xml" timepoints="0" channels="0" angles="all" illuminations="all"/>
//     <psf angle="1" channel="0" file="psf_a1_c0.tif"/>   (optional, per angle and channel)
// One run fuses one (time point, channel): the selection must hold exactly one pair.
#pragma once

#include "plan/runParameters.h"

class xmlElement;

// Fills the views of p (images, world matrices from the registrations, PSFs in their views' frames)
// and, with <output frame="box" box="name"/>, the output box. Returns 0, or the status after one
// "ERROR: " line (255; 2 for a registration that is not invertible).
int readDatasetViews(const xmlElement& document, const std::string& paramFilePath, runParameters& p);
