// Runs the built program on bad parameter files and checks status and messages.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "programRun.h"
#include "scratchDirectory.h"

namespace {

using runResult = programRun;

// Runs the program in `dir` with the given arguments.
runResult runTarvane(const scratchDirectory& dir, const std::vector<std::string>& args)
{
    return runProgram(TARVANE_EXECUTABLE, args, dir.path());
}

const std::string kFirstLine = "Reading parameters from XML file\n";
const std::string kOneView =
    "<document><view imgFilename=\"a.vxs\" psfFilename=\"b.vxs\" A=\"1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1\"/>";

TEST(tarvaneEntry, unreadableParameterFiles)
{
    const struct {
        const char* name;
        const char* text;  // nullptr: no such file
        std::string description;
    } cases[] = {
        {"missing.xml", nullptr, "Error: File not found\nAt line 0, column 0.\n"},
        {"empty.xml", "", "Error: No XML data\nAt line 0, column 0.\n"},
        {"wrong.xml", "<parameters><view/></parameters>",
         "Error: First Tag not found\nAt line 1, column 2.\nFirst Tag should be 'document'.\n"},
        {"broken.xml", "<document>\n<view imgFilename=\"a\">\n</document>\n",
         "Start-end tags mismatch\nAt line 3, column 3.\n"},
    };
    for (const auto& c : cases) {
        scratchDirectory dir;
        if (c.text)
            dir.write(c.name, c.text);
        const runResult r = runTarvane(dir, {c.name});
        EXPECT_EQ(r.status, 255) << c.name;
        // One "ERROR: " line, then the reader's description of what and where.
        const std::string refusal = c.text ? std::string("ERROR: XML Parsing error inside file '") + c.name + "'.\n" +
                                                 c.description
                                           : std::string("ERROR: multiGPUblockController: file ") + c.name +
                                                 " cannot be opened\n";
        EXPECT_EQ(r.out, kFirstLine + refusal) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
    }
}

TEST(tarvaneEntry, noArgumentsReadTheDefaultFile)
{
    scratchDirectory dir;
    const runResult r = runTarvane(dir, {});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, kFirstLine + "ERROR: multiGPUblockController: file " TARVANE_DEFAULT_PARAMETER_FILE
                                  " cannot be opened\n");
}

TEST(tarvaneEntry, unusableSettingsAreRefusedWithOneLine)
{
    const struct {
        std::string xml;
        std::string message;
    } cases[] = {
        {"<document><view imgFilename=\"a.vxs\" psfFilename=\"b.vxs\"/></document>",
         "ERROR: view 0 has no A attribute (nor affine)\n"},
        {"<document><view imgFilename=\"a.vxs\" psfFilename=\"b.vxs\" A=\"1 0 0 1\"/></document>",
         "ERROR: view 0: A must hold 16 numbers, it holds 4\n"},
        {"<document><deconvolution numIter=\"40\"/></document>", "ERROR: parameter file p.xml has no view element\n"},
        {kOneView + "<output file=\"r.png\"/></document>", "ERROR: output file r.png must end in .tif, .tiff or .vxs\n"},
        {kOneView + "<output type=\"uint16\"/></document>", "ERROR: output element has no file attribute\n"},
        {kOneView + "<output file=\"r.tif\" type=\"int8\"/></document>",
         "ERROR: output type 'int8' must be float32 or uint16\n"},
    };
    for (const auto& c : cases) {
        scratchDirectory dir;
        dir.write("p.xml", c.xml);
        const runResult r = runTarvane(dir, {"p.xml", "1"});
        EXPECT_EQ(r.status, 255) << c.xml;
        EXPECT_EQ(r.out, kFirstLine + c.message) << c.xml;
        EXPECT_EQ(r.err, "") << c.xml;
    }
}

} // namespace
