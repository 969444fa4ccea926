// Every program answers --help and --version and refuses an unknown option with its usage, never
// taking it for a file or folder name.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "programRun.h"
#include "scratchDirectory.h"

namespace {

const struct program {
    const char* path;
    const char* name;
    int usageStatus;
} programs[] = {
    {TARVANE_EXECUTABLE, "tarvane", 255},
    {TARVANE_SLABS_EXECUTABLE, "tarvane_slabs", 255},
    {VXS_ROUNDTRIP_EXECUTABLE, "vxs_roundtrip", 2},
    {DEMO_DATA_EXECUTABLE, "tarvane_demo_data", 1},
    {MIP_PNG_TOOL, "tarvane_mip_png", 2},
    {TARVANE_CONVERT_EXECUTABLE, "tarvane_convert", 255},
};

TEST(commandLine, helpVersionAndUnknownOptions)
{
    for (const program& p : programs) {
        scratchDirectory dir;
        const std::string usage = std::string("Usage: ") + p.name + " ";

        const programRun help = runProgram(p.path, {"--help"}, dir.path());
        EXPECT_EQ(help.status, 0) << p.name;
        EXPECT_EQ(help.out.rfind(usage, 0), 0u) << help.out;
        EXPECT_NE(help.out.find("Exit status"), std::string::npos) << help.out;

        const programRun version = runProgram(p.path, {"--version"}, dir.path());
        EXPECT_EQ(version.status, 0) << p.name;
        EXPECT_EQ(version.out, std::string(p.name) + " " TARVANE_VERSION "\n");

        // Also where a file or folder name is expected first, and after a valid first argument.
        for (const char* unknown : {"--bogus", "-x"}) {
            const programRun refused = runProgram(p.path, {unknown, "out"}, dir.path());
            EXPECT_EQ(refused.status, p.usageStatus) << p.name << " " << unknown;
            EXPECT_EQ(refused.out.rfind(std::string("ERROR: unknown option ") + unknown + "\n" + usage, 0), 0u)
                << refused.out;
            EXPECT_FALSE(std::filesystem::exists(dir.path() + "/" + unknown)) << p.name;
            EXPECT_FALSE(std::filesystem::exists(dir.path() + "/out")) << p.name;
        }
        EXPECT_EQ(runProgram(p.path, {"out", "--bogus"}, dir.path()).status, p.usageStatus) << p.name;
    }
}

}  // namespace
