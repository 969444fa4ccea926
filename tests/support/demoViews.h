// The demo dataset for the process tests: generated into a scratch directory, its parameter file
// with other view elements or settings, and its views' registrations in the world convention.
#pragma once

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "programRun.h"
#include "scratchDirectory.h"

// tarvane_demo_data into dir with the arguments after the directory.
inline programRun demoData(const scratchDirectory& dir, std::vector<std::string> args)
{
    args.insert(args.begin(), dir.path());
    const programRun data = runProgram(DEMO_DATA_EXECUTABLE, args, dir.path());
    EXPECT_EQ(data.status, 0) << data.out;
    return data;
}

// The demo's parameter file with its view elements replaced by `views` (file names relative to the
// data directory made absolute) and its deconvolution attributes by `settings`.
inline std::string demoWithViews(const scratchDirectory& dir, const std::string& views, const std::string& settings)
{
    const std::string demo = readWholeFile(dir.path() + "/parameters.xml");
    std::string text = std::regex_replace(demo, std::regex("(  <view [^\n]*\n)+"), views);
    text = std::regex_replace(text, std::regex("Filename=\""), "Filename=\"" + dir.path() + "/");
    return std::regex_replace(text, std::regex("<deconvolution [^>]*>"), "<deconvolution " + settings + "/>");
}

// The demo's world matrices (viewX n), as docs/user/registrations.md derives them for 128, view 1 moved by
// shiftView1X along x; attribute names the attribute they are given as (affine, or A for the
// mistake of pasting them there with 0 0 0 1 appended).
inline std::string demoWorldViews(std::int64_t n, double shiftView1X = 0, const std::string& attribute = "affine")
{
    const std::string w[4] = {"1 0 0 0  0 1 0 0  0 0 2 0",
                              "0 0 2 " + std::to_string(1 + shiftView1X) + "  0 1 0 0  -1 0 0 " + std::to_string(n - 2),
                              "-1 0 0 " + std::to_string(n - 1) + "  0 1 0 0  0 0 -2 " + std::to_string(n - 3),
                              "0 0 -2 " + std::to_string(n - 2) + "  0 1 0 0  1 0 0 -1"};
    const std::string tail = attribute == "A" ? "  0 0 0 1" : "";
    std::string views;
    for (int i = 0; i < 4; ++i)
        views += "  <view imgFilename=\"view" + std::to_string(i) + ".vxs\" psfFilename=\"psf" + std::to_string(i) +
                 ".vxs\" " + attribute + "=\"" + w[i] + tail + "\"/>\n";
    return views;
}
