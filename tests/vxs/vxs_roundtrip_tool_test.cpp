// The round-trip tool as a user runs it: exit statuses and what it prints.

#include "vxs_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/wait.h>

using namespace vxstest;

namespace {

// What one run of the tool left behind: its exit status, or -1 if it did not exit normally, and
// its standard output and error in one string.
struct ToolRun {
    int status;
    std::string out;
};

ToolRun runTool(const std::string& args)
{
    // The shell splits args at spaces, so one string carries the base name and the extents.
    // Redirecting standard error lets the tests find error messages in the same text.
    const std::string cmd = std::string(VXS_ROUNDTRIP_PATH) + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ToolRun r{-1, {}};
    char buf[4096];
    size_t n;
    // Reads until end of file before pclose, so a tool with much to print is never left blocked on
    // a full pipe.
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        r.out.append(buf, n);
    const int st = pclose(p);
    // pclose returns a wait status, not an exit code. A run ended by a signal becomes -1, which
    // matches no status expected here.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

} // namespace

TEST(VxsRoundTripTool, ConvertsAndVerifies)
{
    ScratchDir dir;
    const std::string base = dir.path("vol");
    const uint32_t dims[5] = {40, 30, 9, 2, 1};
    // Two bytes per element: 40 * 30 * 9 * 2 * 1 = 21600 elements, so 43200 bytes.
    writeFile(base + ".raw", smoothImage(dims, 2));

    const ToolRun r = runTool(base + " 40 30 9 2 1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Metadata: Testing metadata\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Compression type = 1, data type = 1\n"), std::string::npos);
    EXPECT_NE(r.out.find("40\t40\t1.000000\n30\t30\t1.000000\n9\t8\t1.000000\n2\t1\t1.000000\n"
                         "1\t1\t1.000000\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Reading completed successfully in "), std::string::npos);
    EXPECT_TRUE(readFile(base + ".vxs") == readFile(base + "_stackSlice.vxs"));
}

TEST(VxsRoundTripTool, Failures)
{
    ScratchDir dir;
    const std::string base = dir.path("vol");
    const uint32_t dims[5] = {20, 10, 3, 1, 1};
    writeFile(base + ".raw", smoothImage(dims, 2));
    // A directory where the output file should go: the writes fail and so does the read-back.
    const std::string blocked = dir.path("blocked");
    // The input is valid, so this run gets past opening it and fails only at the output.
    writeFile(blocked + ".raw", smoothImage(dims, 2));
    std::filesystem::create_directory(blocked + ".vxs");

    // Each message needs only to occur somewhere in the output. Status 2 marks rejected arguments
    // or input, 1 a failed conversion. The extent "x" is reported as 0.
    const struct {
        std::string args;
        int status;
        std::string message;
    } cases[] = {
        {"only_one", 2, "ERROR: wrong number of arguments. Call the programs with <filename> x y z c t\n"},
        {base + " 20 10 3 1 1 7", 2, "ERROR: wrong number of arguments."},
        {dir.path("missing") + " 20 10 3 1 1", 2, "ERROR: opening file " + dir.path("missing") + "\n"},
        {std::string(241, 'a') + " 20 10 3 1 1", 2, "ERROR: base name too long"},
        {base + " 20 x 3 1 1", 2, "ERROR: extents 20 0 3 1 1"},
        {blocked + " 20 10 3 1 1", 1, "ERROR: reading file\n"},
    };
    for (const auto& c : cases) {
        const ToolRun r = runTool(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
    }
    EXPECT_FALSE(std::filesystem::exists(base + ".vxs")) << "usage errors must not touch files";
}
