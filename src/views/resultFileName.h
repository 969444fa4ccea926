// Name of the fused result, shared by both drivers.
#pragma once

#include <string>

// "<imgFilename0>_tarvane_<prefix>_iter<numIter>_lambdaTV<n>" without extension, n the integer part
// of max(lambdaTV, 0) * 1e6 in single precision, written with at least six digits.
std::string resultBaseName(const std::string& imgFilename0, const std::string& prefix, int numIter, float lambdaTV);
