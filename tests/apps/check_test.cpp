// --check of both drivers on the demo dataset: a good parameter file starts with no warning, each
// usual mistake draws its warning before anything is computed, and a run that would stop makes
// --check stop with the same status.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "demoViews.h"
#include "programRun.h"
#include "scratchDirectory.h"
#include "views/volumeFile.h"

namespace {

// The demo's PSF of view 0, moved by shiftX voxels along x inside a box grown to widthX voxels.
void writeMovedPSF(const scratchDirectory& dir, const std::string& name, std::int64_t shiftX, std::uint32_t widthX)
{
    tarvane::volumeReader reader(dir.path() + "/psf0.vxs");
    tarvane::volumeInfo layout = reader.info();
    std::vector<double> values(layout.planeElements() * layout.dims[2]);
    reader.readPlanes(0, layout.dims[2], values.data());
    const std::int64_t nx = layout.dims[0], grow = (widthX - nx) / 2;
    std::vector<float> moved(std::size_t(widthX) * layout.dims[1] * layout.dims[2], 0.0f);
    for (std::size_t row = 0; row < std::size_t(layout.dims[1]) * layout.dims[2]; ++row)
        for (std::int64_t x = 0; x < nx; ++x) {
            const std::int64_t to = x + grow + shiftX;
            if (to >= 0 && to < widthX)
                moved[row * widthX + to] = float(values[row * nx + x]);
        }
    layout.dims[0] = widthX;
    tarvane::writeVolume(dir.path() + "/" + name, layout, moved.data());
}

// The "WARNING: " lines of a program's output, in order.
// The warnings of out the plan gives: a device's own trouble during the computation (it cannot
// prepare, or gives up its blocks) is not among them.
std::vector<std::string> warningLines(const std::string& out)
{
    std::vector<std::string> lines;
    for (std::size_t at = out.find("WARNING: "); at != std::string::npos; at = out.find("WARNING: ", at + 1))
        if (out.compare(at, 21, "WARNING: device CUDA ") != 0)
            lines.push_back(out.substr(at, out.find('\n', at) - at));
    return lines;
}

TEST(checkRun, goodFilesAndEachMistake)
{
    scratchDirectory dir, viewPsfs;
    demoData(dir, {"32"});
    demoData(viewPsfs, {"32", "--psf-frame", "view"});
    writeMovedPSF(dir, "psf0_moved.vxs", 2, 19);
    writeMovedPSF(dir, "psf0_wide.vxs", 0, 41);
    const std::string demo = readWholeFile(dir.path() + "/parameters.xml");
    const std::string settings = "numIter=\"40\"";
    const auto replaced = [](const std::string& text, const std::string& from, const std::string& to) {
        return std::regex_replace(text, std::regex(from), to);
    };
    const std::string inViewFrameWithout = replaced(readWholeFile(viewPsfs.path() + "/parameters.xml"), " psfFrame=\"view\"", "");

    const struct {
        const char* what;
        const char* program;
        std::string xml;
        int status;
        std::vector<std::string> lines;  // each must appear
        int warnings;                    // -1: any number
    } cases[] = {
        {"the demo", TARVANE_EXECUTABLE, demo, 0,
         {"Output frame: 32 x 32 x 32 voxels; voxels of 1 x 1 x 1 \xC2\xB5m, z scale 2",
          "View 1: 32 x 32 x 16 voxels; covers 100 % of the output frame, 100 % of it lands in the frame; its z runs "
          "along x of the frame",
          "PSF of view 1: 19 x 7 x 19 voxels, centre of mass (9, 3, 9), centre voxel (9, 3, 9)", "Blocks along y",
          "Blocks along y (PSFs up to 7 voxels long there): where cut, 16 planes of overlap and 0 of guard on each side",
          "blocks of 32 x 32 x 32 voxels, 1 block when it works alone, 1 plane through the FFTs per result plane "
          "along y",
          "Memory of tarvane: ", "Memory limits: ",
          "Time: one forward and inverse FFT of 32 x 32 x 32 voxels", "Check: 0 warnings; tarvane can start"},
         0},
        {"the demo in slabs", TARVANE_SLABS_EXECUTABLE, replaced(demo, "numIter=", "blockZsize=\"24\" overlap=\"10\" guard=\"0\" numIter="), 0,
         {"Slabs: 8 of 24 planes (blockZsize), each claiming up to 4; 10 planes of overlap and 0 of guard on each "
          "side: 6 planes through the FFTs per result plane along z",
          "WARNING: blockZsize 24 is below six overlaps (60 planes): each slab computes 6 planes per plane it keeps",
          "Fingerprint of the settings and inputs of the result: ", "Memory of tarvane_slabs: ",
          "Check: 1 warning; tarvane_slabs can start"},
         1},
        {"world registrations as affine", TARVANE_EXECUTABLE, demoWithViews(dir, demoWorldViews(32), settings), 0,
         {"Output frame: 32 x 32 x 32 voxels, voxel 0 at world (0, 0, -1), at (0, 0, -1) \xC2\xB5m; voxels of 1 x 1 "
          "x 1 \xC2\xB5m"},
         0},
        {"PSFs in their views' frames with psfFrame", TARVANE_EXECUTABLE, readWholeFile(viewPsfs.path() + "/parameters.xml"),
         0, {"PSF of view 1: 19 x 7 x 7 voxels (resampled from its view's frame)"}, 0},
        // The three mistakes of pasting what tools write.
        {"world registrations pasted into A", TARVANE_EXECUTABLE,
         demoWithViews(dir, demoWorldViews(32, 0, "A"), settings), 0,
         {"WARNING: the PSF of view 1 is longest along x of the output frame, but the view's z runs along y",
          "WARNING: the matrices A look like registrations in the world convention"},
         -1},
        {"PSFs in their views' frames without psfFrame", TARVANE_EXECUTABLE, inViewFrameWithout, 0,
         {"WARNING: the PSF of view 1 is longest along z of the output frame, but the view's z runs along x: is the "
          "PSF given in its view's frame (psfFrame=\"view\")"},
         2},
        {"view 0 converted from 0-based to 1-based", TARVANE_EXECUTABLE,
         replaced(demo, "A=\"1 0 0 0 0 1 0 0 0 0 2 0 0 0 0 1\"", "A=\"1 0 0 0 0 1 0 0 0 0 2 -1 0 0 0 1\""), 0,
         {"WARNING: the matrix of view 0 is not a pure z scale",
          "Output frame: 32 x 32 x 16 voxels",
          "WARNING: view 0's matrix stretches its z by 2 but the output frame's z scale is 1: the frame holds 16 planes "
          "where view 0 spans 32"},
         -1},
        // Other suspicious values.
        {"PSF off its centre", TARVANE_EXECUTABLE, replaced(demo, "/psf0\\.vxs", "/psf0_moved.vxs"), 0,
         {"WARNING: the centre of mass of the PSF of view 0 is 2 voxels from its centre voxel"}, 1},
        {"PSF box far larger than its blur", TARVANE_EXECUTABLE, replaced(demo, "/psf0\\.vxs", "/psf0_wide.vxs"), 0,
         {"WARNING: the PSF of view 0 is 41 voxels long along x but its blur (standard deviation up to 2.98) needs 19"},
         1},
        {"view 1 half outside", TARVANE_EXECUTABLE, demoWithViews(dir, demoWorldViews(32, 20), settings), 0,
         {"WARNING: view 1 covers only 38 % of the output frame (under 50 %)",
          "WARNING: only 38 % of view 1 lands in the output frame (under 50 %)",
          "WARNING: view 1 does not agree with the other views where they overlap"},
         3},
        // Slab runs read the views coarsely from their files for the same figures.
        {"view 1 half outside, slabs", TARVANE_SLABS_EXECUTABLE,
         demoWithViews(dir, demoWorldViews(32, 20), "blockZsize=\"32\" overlap=\"10\" guard=\"0\" " + settings), 0,
         {"Agreement of the views where they overlap (correlation of coarse copies' detail, 1 at best): 0-1 0.02, 0-2 "
          "0.98",
          "WARNING: view 1 does not agree with the other views where they overlap (correlation 0.03 at best; the others "
          "agree up to 0.98); its matrix, its file or its place in the list may be wrong"},
         3},
        // Runs that would stop: the same line and status.
        {"view 1 outside", TARVANE_EXECUTABLE, demoWithViews(dir, demoWorldViews(32, 200), settings), 255,
         {"ERROR: view 1 covers 0 % of the output frame through its matrix affine, less than 1 %",
          "Check: tarvane would stop here with status 255"},
         -1},
        {"output into a missing folder", TARVANE_EXECUTABLE,
         replaced(demo, "</document>", "<output file=\"missing/r.vxs\"/></document>"), 255, {"ERROR: output folder ", "missing of output file ", "missing/r.vxs does not exist",
               "Check: tarvane would stop here with status 255"},
         -1},
        {"output into a missing folder, slabs", TARVANE_SLABS_EXECUTABLE,
         replaced(replaced(demo, "numIter=", "blockZsize=\"24\" overlap=\"10\" guard=\"0\" numIter="), "</document>",
                  "<output file=\"missing/r.vxs\"/></document>"),
         255, {"missing/r.vxs does not exist", "Check: tarvane_slabs would stop here with status 255"}, -1},
        {"slabs without blockZsize", TARVANE_SLABS_EXECUTABLE, demo, 2,
         {"ERROR: blockSize is negative. Use tarvane for better performance"}, -1},
    };
    std::vector<std::string> checkOutputs;
    for (const auto& c : cases) {
        const programRun r = runProgram(c.program, {"--check", dir.write("check.xml", c.xml)}, dir.path());
        checkOutputs.push_back(r.out);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out;
        // The frame is described once, however it was placed.
        const std::size_t frameLine = r.out.find("Output frame:");
        if (frameLine != std::string::npos) {
            EXPECT_EQ(r.out.find("Output frame:", frameLine + 1), std::string::npos) << c.what << "\n" << r.out;
        }
        for (const std::string& line : c.lines)
            EXPECT_NE(r.out.find(line), std::string::npos) << c.what << ": " << line << "\n" << r.out;
        std::size_t warnings = 0;
        for (std::size_t at = r.out.find("WARNING: "); at != std::string::npos; at = r.out.find("WARNING: ", at + 1))
            ++warnings;
        if (c.warnings >= 0) {
            EXPECT_EQ(warnings, std::size_t(c.warnings)) << c.what << "\n" << r.out;
        }
        // Nothing is computed or written.
        EXPECT_EQ(r.out.find("Calculating"), std::string::npos) << c.what;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/view0.vxs_tarvane__iter40_lambdaTV000100.vxs"));

    // A run that starts gives the check's warnings, in its order, before it computes anything.
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const auto& c = cases[k];
        if (c.status != 0)
            continue;
        const std::string fewIterations = replaced(c.xml, "numIter=\"[0-9]+\"", "numIter=\"1\"");
        const programRun r = runProgram(c.program, {dir.write("run.xml", fewIterations)}, dir.path());
        EXPECT_EQ(warningLines(r.out), warningLines(checkOutputs[k])) << c.what << "\n" << r.out;
        const std::vector<std::string> planned = warningLines(r.out);
        const std::size_t lastWarning = planned.empty() ? std::string::npos : r.out.rfind(planned.back());
        if (lastWarning != std::string::npos) {
            EXPECT_LT(lastWarning, r.out.find("Calculating")) << c.what << "\n" << r.out;
        }
    }
}

// The memory the run needs against what the process may get: under an address-space limit of 32 GiB
// a frame of 32 x 32 x 16000000 voxels (65 GB a volume) cannot start.
TEST(checkRun, notEnoughMemoryIsTheRunsStatus)
{
    scratchDirectory dir;
    demoData(dir, {"32"});
    const std::string single = std::regex_replace(
        readWholeFile(dir.path() + "/parameters.xml"), std::regex("(  <view [^\n]*\n)+"),
        "  <view imgFilename=\"" + dir.path() + "/view0.vxs\" psfFilename=\"" + dir.path() +
            "/psf0.vxs\" A=\"1 0 0 0 0 1 0 0 0 0 1000000 0 0 0 0 1\"/>\n");
    const programRun r =
        runProgram(TARVANE_EXECUTABLE, {"--check", dir.write("big.xml", single)}, dir.path(), std::uint64_t(32) << 30);
    EXPECT_EQ(r.status, 9) << r.out << r.err;
    EXPECT_NE(r.out.find("ERROR: not enough memory: tarvane needs "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Check: tarvane would stop with status 9"), std::string::npos) << r.out;
}

}  // namespace
