// Strict reading of setting texts from the parameter file: a number must be the whole text, and
// names that are not known are matched to the closest known one for the warning line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The number the whole text spells (blanks around it allowed): decimal or scientific notation
// with a point, or the words "inf" and "-inf". Trailing text, a decimal comma, hexadecimal and
// "nan" give nothing.
std::optional<double> parseWholeNumber(const std::string& text);

// As parseWholeNumber, for settings that count: the value must be integral and fit 32 bits
// ("40", "40.0" and "4e1" are 40; "1.9" gives nothing).
std::optional<std::int32_t> parseWholeInteger(const std::string& text);

// The candidate nearest to name by edit distance, letter case ignored; empty without candidates.
std::string closestName(const std::string& name, const std::vector<std::string>& candidates);
