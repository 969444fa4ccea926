// Orthogonal maximum-intensity projections of volumes side by side, as one 8-bit grey PNG.
//
// Each volume becomes one panel: the xy projection, the xz projection below it and the zy
// projection to its right. All panels share one intensity scale (the smallest value of all volumes
// black, the largest white), so they can be compared; a panel may carry a label above it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct volume {
    std::int64_t nx = 0, ny = 0, nz = 0;
    std::vector<float> values;  // x fastest
    std::string label;          // characters labelFont.h draws; empty: none
};

// Writes the picture of volumes (at least one) to path, whole or not at all, and gives its size.
// Throws tarvane::error with status::unusableInput when it cannot be written.
void writeProjectionPicture(const std::string& path, const std::vector<volume>& volumes, int& width, int& height);
