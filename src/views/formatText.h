// printf-style formatting into a string of the needed length, for file names built from paths of
// any length.
#pragma once

#include <string>

std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
