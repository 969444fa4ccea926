// A raw float result of the drivers (saveAsUINT16="0"): the values and the extents of its text
// header, read back for the process tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "programRun.h"

struct rawResult {
    std::uint32_t dims[3] = {0, 0, 0};
    std::vector<float> values;
    float at(std::uint32_t x, std::uint32_t y, std::uint32_t z) const { return values[x + dims[0] * (y + dims[1] * z)]; }
};

inline rawResult readRaw(const std::string& path)
{
    rawResult r;
    std::istringstream header(readWholeFile(path + ".txt"));
    header >> r.dims[0] >> r.dims[1] >> r.dims[2];
    const std::string bytes = readWholeFile(path);
    r.values.resize(bytes.size() / sizeof(float));
    std::memcpy(r.values.data(), bytes.data(), r.values.size() * sizeof(float));
    EXPECT_EQ(r.values.size(), std::size_t(r.dims[0]) * r.dims[1] * r.dims[2]) << path;
    return r;
}
