/*
 * Reads a setting's text as a number only when the whole of it spells one, and ranks known names
 * by edit distance from a given one. The integer reader narrows what the number reader accepts, so
 * both share one notation. Refused text gives an empty optional, which a caller can tell from a
 * genuine 0.
 */
#include "plan/settingText.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

std::string trimmed(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::string();
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

char lower(char c)
{
    // std::tolower is undefined for negative values other than EOF, which a plain char can hold,
    // hence the unsigned cast.
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

}  // namespace

std::optional<double> parseWholeNumber(const std::string& text)
{
    const std::string word = trimmed(text);
    if (word == "inf")
        return std::numeric_limits<double>::infinity();
    if (word == "-inf")
        return -std::numeric_limits<double>::infinity();
    // strtod alone would also take hexadecimal, "nan" and "infinity": allow only the characters
    // of decimal notation, then require that it consumes everything.
    if (word.empty() || word.find_first_not_of("0123456789+-.eE") != std::string::npos)
        return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(word.c_str(), &end);
    // Words such as "1-2" or "e5" pass the character check, but strtod stops before their end.
    if (end != word.c_str() + word.size())
        return std::nullopt;
    return value;
}

std::optional<std::int32_t> parseWholeInteger(const std::string& text)
{
    const std::optional<double> value = parseWholeNumber(text);
    // Infinity equals its own floor, so it needs its own test. The range test must precede the
    // cast, which is undefined for values that do not fit.
    if (!value || !std::isfinite(*value) || std::floor(*value) != *value ||
        *value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(*value);
}

std::string closestName(const std::string& name, const std::vector<std::string>& candidates)
{
    std::string best;
    std::size_t bestDistance = std::numeric_limits<std::size_t>::max();
    for (const std::string& candidate : candidates) {
        // Levenshtein distance, one row at a time.
        std::vector<std::size_t> row(candidate.size() + 1);
        for (std::size_t j = 0; j < row.size(); ++j)
            row[j] = j;
        for (std::size_t i = 1; i <= name.size(); ++i) {
            std::size_t diagonal = row[0];
            row[0] = i;
            for (std::size_t j = 1; j <= candidate.size(); ++j) {
                const std::size_t above = row[j];
                // diagonal holds the previous row's entry at j - 1, saved before it was
                // overwritten.
                const std::size_t substitution = diagonal + (lower(name[i - 1]) == lower(candidate[j - 1]) ? 0 : 1);
                row[j] = std::min({above + 1, row[j - 1] + 1, substitution});
                diagonal = above;
            }
        }
        // The strict comparison keeps the earliest candidate on a tie.
        if (row.back() < bestDistance) {
            bestDistance = row.back();
            best = candidate;
        }
    }
    return best;
}
