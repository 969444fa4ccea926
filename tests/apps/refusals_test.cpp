// Inputs that cannot give a meaningful fusion, run through the built programs: each is refused with
// one "ERROR: " line and its status before the step that would compute on it, and no file in the
// folder changes (a previous result stays byte for byte, no output appears).
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "slabDataset.h"

namespace {

using namespace slabTest;
namespace fs = std::filesystem;

// The name the result of a run with numIter 2 gets.
const std::string resultName = "v0.vxs_tarvane__iter2_lambdaTV000100.vxs";

struct viewEntry {
    std::string img, psf, A;
};

std::string parameterText(const std::vector<viewEntry>& views, const std::string& deconvolution)
{
    std::string xml = "<document>\n";
    for (const viewEntry& v : views)
        xml += "  <view imgFilename=\"" + v.img + "\" psfFilename=\"" + v.psf + "\" A=\"" + v.A + "\"/>\n";
    return xml + "  <deconvolution numIter=\"2\" blockZsize=\"64\" " + deconvolution + "/>\n</document>\n";
}

// Every file of the folder but the program's captured output, with its bytes (a folder is marked).
std::map<std::string, std::string> folderContents(const scratchDirectory& dir)
{
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& e : fs::directory_iterator(dir.path())) {
        const std::string name = e.path().filename().string();
        if (name != "stdout.txt" && name != "stderr.txt")
            files[name] = e.is_directory() ? "a folder" : readWholeFile(e.path().string());
    }
    return files;
}

void copyFile(const scratchDirectory& dir, const std::string& from, const std::string& to)
{
    fs::copy_file(dir.path() + "/" + from, dir.path() + "/" + to, fs::copy_options::overwrite_existing);
}

// The lines of a program's output that start with "ERROR: ".
int errorLines(const std::string& out)
{
    int count = 0;
    for (std::size_t start = 0; start < out.size(); start = out.find('\n', start) + 1) {
        if (out.compare(start, 7, "ERROR: ") == 0)
            ++count;
        if (out.find('\n', start) == std::string::npos)
            break;
    }
    return count;
}

// A PSF like psf1.vxs with the opposite sign.
void writeNegativePSF(const scratchDirectory& dir)
{
    std::vector<float> psf = gaussianPSF(7, 5, 9, 1.5, 1.0, 1.5);
    for (float& v : psf)
        v = -v;
    writeFloatVolume(dir.path() + "/psfneg.vxs", psf, 7, 5, 9);
}

TEST(Refusals, OneLineAndStatusAndNoFileChanges)
{
    const std::string identity = "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1";
    const viewEntry view0{"v0.vxs", "psf0.vxs", kZScale2};
    const auto withView1 = [&](const std::string& img, const std::string& psf, const std::string& A) {
        return std::vector<viewEntry>{view0, {img, psf, A}};
    };
    const std::vector<viewEntry> good = withView1("v1.vxs", "psf1.vxs", kZScale2);
    const std::function<void(const scratchDirectory&)> nothing = [](const scratchDirectory&) {};

    struct refusal {
        const char* what;
        const char* program;
        std::string parameters;
        std::function<void(const scratchDirectory&)> prepare;
        int status;
        std::string line;      // the whole "ERROR: " line
        const char* notReached;  // a progress line that must not appear
    };
    const refusal cases[] = {
        // Settings: refused before any volume is read.
        {"integer setting with a fraction", TARVANE_EXECUTABLE, parameterText(good, "lambdaTV=\"0.0001\" verbose=\"1.9\""),
         nothing, 255, "ERROR: deconvolution attribute verbose must hold a whole number: '1.9'", "Reading view 0"},
        {"negative iteration count", TARVANE_SLABS_EXECUTABLE,
         "<document><view imgFilename=\"v0.vxs\" psfFilename=\"psf0.vxs\" A=\"" + std::string(kZScale2) +
             "\"/><deconvolution numIter=\"-5\" blockZsize=\"64\"/></document>",
         nothing, 255, "ERROR: deconvolution attribute numIter must be 0 or more: '-5'", "Reading PSF for view 0"},
        {"decimal comma", TARVANE_EXECUTABLE, parameterText(good, "lambdaTV=\"0,0001\""), nothing, 255,
         "ERROR: deconvolution attribute lambdaTV holds no number: '0,0001'", "Reading view 0"},
        {"total variation too strong", TARVANE_EXECUTABLE, parameterText(good, "lambdaTV=\"1\""), nothing, 255,
         "ERROR: deconvolution attribute lambdaTV must be finite and below 1/6: '1'", "Reading view 0"},
        {"infinite weight threshold", TARVANE_EXECUTABLE, parameterText(good, "weightThreshold=\"inf\""), nothing, 255,
         "ERROR: deconvolution attribute weightThreshold must be finite and within [0, 1]: 'inf'", "Reading view 0"},
        {"background with a unit", TARVANE_EXECUTABLE, parameterText(good, "imBackground=\"100counts\""), nothing, 255,
         "ERROR: deconvolution attribute imBackground holds no number: '100counts'", "Reading view 0"},
        {"infinite matrix entry", TARVANE_EXECUTABLE,
         parameterText(withView1("v1.vxs", "psf1.vxs", "1 0 0 inf 0 1 0 0 0 0 2 0 0 0 0 1"), ""), nothing, 255,
         "ERROR: view 1 attribute A must hold finite numbers: 'inf'", "Reading view 0"},

        // Outputs that are inputs: refused before anything is read.
        {"view named like the result", TARVANE_EXECUTABLE, parameterText(withView1(resultName, "psf1.vxs", kZScale2), ""),
         [](const scratchDirectory& d) { copyFile(d, "v1.vxs", resultName); }, 255,
         "ERROR: output file " + resultName + " is also an input of this run (the image of view 1)", "Reading view 0"},
        {"view linked to the result name", TARVANE_EXECUTABLE,
         parameterText(withView1("alias.vxs", "psf1.vxs", kZScale2), "saveAsUINT16=\"1\""),
         [](const scratchDirectory& d) {
             copyFile(d, "v1.vxs", resultName);
             fs::create_hard_link(d.path() + "/" + resultName, d.path() + "/alias.vxs");
         },
         255, "ERROR: output file " + resultName + " is also an input of this run (the image of view 1)",
         "Reading view 0"},
        {"raw header named like a PSF", TARVANE_EXECUTABLE,
         parameterText(withView1("v1.vxs", "./sub/../v0.vxs_tarvane__iter2_lambdaTV000100.raw.txt", kZScale2),
                       "saveAsUINT16=\"0\""),
         nothing, 255,
         "ERROR: output file v0.vxs_tarvane__iter2_lambdaTV000100.raw.txt is also an input of this run (the PSF of "
         "view 1)",
         "Reading view 0"},
        {"debug volume named like a PSF", TARVANE_EXECUTABLE,
         parameterText(withView1("v1.vxs", "run.xml_debug_img_1.vxs", kZScale2), "verbose=\"1\""),
         [](const scratchDirectory& d) { copyFile(d, "psf1.vxs", "run.xml_debug_img_1.vxs"); }, 255,
         "ERROR: output file run.xml_debug_img_1.vxs is also an input of this run (the PSF of view 1)",
         "Reading view 0"},
        {"output element naming a view, slabs", TARVANE_SLABS_EXECUTABLE,
         parameterText(good, "/><output file=\"v0.vxs\""), nothing, 255,
         "ERROR: output file v0.vxs is also an input of this run (the image of view 0)", "Processing block in Z"},
        {"slab debug volume named like a view", TARVANE_SLABS_EXECUTABLE,
         parameterText(withView1("run.xml_debug_weigths_0_iter_00.vxs", "psf1.vxs", kZScale2), "verbose=\"1\""),
         [](const scratchDirectory& d) { copyFile(d, "v1.vxs", "run.xml_debug_weigths_0_iter_00.vxs"); }, 255,
         "ERROR: output file run.xml_debug_weigths_0_iter_00.vxs is also an input of this run (the image of view 1)",
         "Processing block in Z"},

        // Outputs that cannot be written: refused before anything is read.
        {"output into a missing folder", TARVANE_EXECUTABLE, parameterText(good, "/><output file=\"missing/r.vxs\""),
         nothing, 255, "ERROR: output folder missing of output file missing/r.vxs does not exist", "Reading view 0"},
        {"output into a missing folder, slabs", TARVANE_SLABS_EXECUTABLE,
         parameterText(good, "/><output file=\"missing/r.vxs\""), nothing, 255,
         "ERROR: output folder missing of output file missing/r.vxs does not exist", "Processing block in Z"},
        {"result named like a folder", TARVANE_EXECUTABLE, parameterText(good, "saveAsUINT16=\"1\""),
         [](const scratchDirectory& d) {
             fs::remove(d.path() + "/" + resultName);
             fs::create_directory(d.path() + "/" + resultName);
         },
         255, "ERROR: output file " + resultName + " is a directory", "Reading view 0"},
        {"prefix naming a folder", TARVANE_EXECUTABLE, parameterText(good, "prefix=\"sub/x\""), nothing, 255,
         "ERROR: deconvolution attribute prefix must not hold '/': 'sub/x'", "Reading view 0"},
        {"view without a file name", TARVANE_EXECUTABLE, parameterText(withView1("", "psf1.vxs", kZScale2), ""), nothing,
         255, "ERROR: view 1 attribute imgFilename names no file: ''", "Reading view 0"},

        // Data and geometry: refused after reading, before any weights.
        {"background above every voxel", TARVANE_EXECUTABLE, parameterText(good, "imBackground=\"1e9\""), nothing, 3,
         "ERROR: deconvolution attribute imBackground 1e+09 is at or above every voxel of every view: the result "
         "would be all zero",
         "Calculating constrast weights"},
        {"PSF with a negative sum", TARVANE_EXECUTABLE, parameterText(withView1("v1.vxs", "psfneg.vxs", kZScale2), ""),
         writeNegativePSF, 3, "ERROR: PSF of view 1 in file psfneg.vxs sums to -1; a PSF must sum to a positive number",
         "Calculating constrast weights"},
        {"PSF with a negative sum, slabs", TARVANE_SLABS_EXECUTABLE,
         parameterText(withView1("v1.vxs", "psfneg.vxs", kZScale2), ""), writeNegativePSF, 3,
         "ERROR: PSF of view 1 in file psfneg.vxs sums to -1; a PSF must sum to a positive number",
         "Processing block in Z"},
        {"view mapped outside the frame", TARVANE_EXECUTABLE,
         parameterText(withView1("v1.vxs", "psf1.vxs", "1 0 0 1000 0 1 0 0 0 0 2 0 0 0 0 1"), ""), nothing, 255,
         "ERROR: view 1 covers 0 % of the output frame through its matrix A, less than 1 %",
         "Calculating constrast weights"},
        {"view shrunk to a sliver", TARVANE_SLABS_EXECUTABLE,
         parameterText(withView1("v1.vxs", "psf1.vxs", "0.05 0 0 0 0 0.05 0 0 0 0 0.1 0 0 0 0 1"), ""), nothing, 255,
         "ERROR: view 1 covers 0.00406901 % of the output frame through its matrix A, less than 1 %",
         "Processing block in Z"},
        {"z scale 0", TARVANE_EXECUTABLE,
         parameterText({{"v0.vxs", "psf0.vxs", "1 0 0 0 0 1 0 0 0 0 0 0 0 0 0 1"}, {"v1.vxs", "psf1.vxs", identity}},
                       ""),
         nothing, 3, "ERROR: z scale 0 of the reference view gives no usable output depth",
         "Calculating constrast weights"},
        {"z scale too small to smooth the weights", TARVANE_EXECUTABLE,
         parameterText({{"v0.vxs", "psf0.vxs", "1 0 0 0 0 1 0 0 0 0 0.3 0 0 0 0 1"}}, ""), nothing, 3,
         "ERROR: z scale 0.3 of the reference view is too small for the contrast weights: their smoothing along z "
         "needs more than 200 taps",
         "Calculating constrast weights"},

        // Files that cannot be used: the line names the view or PSF and says why.
        {"parameter file that is not XML", TARVANE_EXECUTABLE, "<document><view>", nothing, 255,
         "ERROR: XML Parsing error inside file 'run.xml'.", "Reading view 0"},
        {"missing view file", TARVANE_EXECUTABLE, parameterText(withView1("gone.vxs", "psf1.vxs", kZScale2), ""),
         nothing, 2, "ERROR: cannot read view 1 from file gone.vxs: No such file or directory",
         "Calculating constrast weights"},
        {"missing PSF file, slabs", TARVANE_SLABS_EXECUTABLE,
         parameterText(withView1("v1.vxs", "gone.vxs", kZScale2), ""), nothing, 2,
         "ERROR: cannot read PSF for view 1 from file gone.vxs: No such file or directory", "Processing block in Z"},
        {"view wider than the frame of view 0", TARVANE_EXECUTABLE,
         parameterText(withView1("wide.vxs", "psf1.vxs", kZScale2), ""),
         [](const scratchDirectory& d) {
             writeFloatVolume(d.path() + "/wide.vxs", std::vector<float>((kX + 8) * kY * kZ, 500.0f), kX + 8, kY, kZ);
         },
         2,
         "ERROR: cannot warp view 1 into the reference frame: code is not ready for output image size smaller than "
         "input image size",
         "Calculating multiview deconvolution"},
    };
    for (const refusal& c : cases) {
        scratchDirectory dir;
        writeDataset(dir);
        dir.write(resultName, "a previous result");
        c.prepare(dir);
        dir.write("run.xml", c.parameters);
        const std::map<std::string, std::string> before = folderContents(dir);

        const programRun r = runProgram(c.program, {"run.xml"}, dir.path());
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out;
        EXPECT_TRUE(contains(r.out, "\n" + c.line + "\n")) << c.what << "\n" << r.out;
        EXPECT_EQ(errorLines(r.out), 1) << c.what << "\n" << r.out;
        EXPECT_FALSE(contains(r.out, c.notReached)) << c.what << "\n" << r.out;
        EXPECT_EQ(folderContents(dir), before) << c.what;
    }
}

// tarvane_slabs holds no whole view before its slabs, but the weights jobs read every view: a
// run of all of them stops after them, before any slab, with tarvane's line and status. Their
// parts stay, reusable with another background; a job of one view alone cannot know the others.
TEST(Refusals, BackgroundAboveEveryVoxelStopsSlabsAfterTheWeights)
{
    const std::vector<viewEntry> views{{"v0.vxs", "psf0.vxs", kZScale2}, {"v1.vxs", "psf1.vxs", kZScale2}};
    const struct {
        std::vector<std::string> arguments;
        int status;
    } runs[] = {
        {{"run.xml"}, 3},
        {{"run.xml", "--weights"}, 3},
        {{"run.xml", "--weights", "--view", "1"}, 0},
    };
    for (const auto& c : runs) {
        scratchDirectory dir;
        writeDataset(dir);
        dir.write("run.xml", parameterText(views, "imBackground=\"1e9\""));
        const programRun r = runProgram(TARVANE_SLABS_EXECUTABLE, c.arguments, dir.path());
        EXPECT_EQ(r.status, c.status) << c.arguments.size() << "\n" << r.out;
        const bool refused = c.status != 0;
        EXPECT_EQ(contains(r.out, "\nERROR: deconvolution attribute imBackground 1e+09 is at or above every voxel of "
                                  "every view: the result would be all zero\n"),
                  refused)
            << r.out;
        EXPECT_EQ(r.out.find("ERROR: "), r.out.rfind("ERROR: ")) << "one error line\n" << r.out;
        EXPECT_FALSE(contains(r.out, "Processing block in Z")) << r.out;
        EXPECT_FALSE(fs::exists(dir.path() + "/" + resultName));
    }
}

}  // namespace
