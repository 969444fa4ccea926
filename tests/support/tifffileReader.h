// Python's tifffile as the independent reader of the TIFF stacks the programs write. Needs
// TIFFFILE_PYTHON, an interpreter that imports tifffile.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "programRun.h"

struct tifffileRead {
    programRun run;              // its standard output holds the facts asked for
    std::vector<double> values;  // the stack's elements as float64, x fastest
};

// Reads tiff with tifffile in dir and prints `facts`: a Python expression list over t (the
// TiffFile), a (its array), m (its ImageJ metadata) and x, y (the first page's X/YResolution).
inline tifffileRead readWithTifffile(const std::string& tiff, const std::string& facts, const std::string& dir)
{
    const std::string script = "import sys, tifffile\n"
                               "with tifffile.TiffFile(sys.argv[1]) as t:\n"
                               "    a = t.asarray()\n"
                               "    m = t.imagej_metadata\n"
                               "    x = t.pages[0].tags['XResolution'].value\n"
                               "    y = t.pages[0].tags['YResolution'].value\n"
                               "    print(" + facts + ")\n"
                               "    a.astype('<f8').tofile(sys.argv[2])\n";
    const std::string valuesFile = dir + "/tifffile_values.f64";
    tifffileRead read;
    read.run = runProgram(TIFFFILE_PYTHON, {"-c", script, tiff, valuesFile}, dir);
    const std::string bytes = readWholeFile(valuesFile);
    read.values.resize(bytes.size() / sizeof(double));
    std::memcpy(read.values.data(), bytes.data(), read.values.size() * sizeof(double));
    return read;
}
