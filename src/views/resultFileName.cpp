#include "views/resultFileName.h"

#include <climits>

#include "views/formatText.h"

std::string resultBaseName(const std::string& imgFilename0, const std::string& prefix, int numIter, float lambdaTV)
{
    // Negative and NaN weights name as 0; weights too large for an int saturate instead of
    // overflowing the conversion.
    const float scaled = lambdaTV > 0.0f ? lambdaTV * 1000000.0f : 0.0f;
    const int lambdaDigits = scaled < 2147483648.0f ? static_cast<int>(scaled) : INT_MAX;

    return formatText("%s_tarvane_%s_iter%d_lambdaTV%.6d", imgFilename0.c_str(), prefix.c_str(), numIter,
                      lambdaDigits);
}
