// The settings of a run as the parameter file gives them: plain values over defaults, filled by
// readParameterFile.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/deconvolutionUpdate.h"

// Numbers of a white-space separated list, read one at a time with formatted
// stream extraction; the list ends at the first word that is not a number.
// The float form also accepts the words "inf" and "-inf". Instantiated for
// std::int32_t (integer form) and float (float form).
template <class T>
std::vector<T> parseNumberList(const std::string& text);

struct runParameters {
    std::vector<std::string> imgFilename;  // per view, as written in the parameter file
    std::vector<std::string> psfFilename;  // per view
    std::vector<std::vector<float>> A;     // per view: 16 numbers of the affine matrix, file order
    std::int32_t verbose = 0;              // above 0: the drivers write debug volumes
    std::int32_t numIter = 40;             // Lucy-Richardson iterations per block
    std::int32_t numViews = 0;
    float anisotropyZ = 1.0f;              // z scale of the reference frame, derived from A
    std::int32_t blockZsize = -1;          // slab length along z of the slab driver
    bool saveAsUINT16 = true;
    float weightThreshold = 0.0f;          // floor of the contrast weights
    float imBackground = 100.0f;
    float lambdaTV = 0.0001f;
    deconvolutionUpdate update = deconvolutionUpdate::standard;
    std::string prefix;                    // placed into the result file name
};

// Reads the parameter file into p (absent settings keep their values) and derives anisotropyZ.
// Returns 0, or 255 after printing why the file cannot be used; p may then be partly filled.
int readParameterFile(const std::string& paramFilePath, runParameters& p);

// z scale of the first matrix that is the identity apart from entry 10 (within 0.001); 1 when no
// matrix is.
float anisotropyZfromAffine(const std::vector<std::vector<float>>& A);
