// Running out of host memory ends tarvane with one line and the memory status, never with an abort.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "backend/error.h"
#include "programRun.h"
#include "scratchDirectory.h"

namespace {

// The demo dataset with a z scale of 2^24 for the reference view instead of 2: the output frame and
// every warped view become 32 x 32 x (16 * 2^24) floats, 1 TiB each, which no address space of
// 32 GiB holds. The limit makes the failure certain whatever the machine's memory and overcommit
// policy, and the volume is so much larger than the limit that the allocation that fails is the
// run's own, not the stack of a thread or a malloc arena, whose sizes grow with the number of cores.
TEST(tarvaneMemory, notEnoughMemoryIsOneLineAndItsStatus)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit leaves";
#endif
    scratchDirectory dir;
    const programRun data = runProgram(DEMO_DATA_EXECUTABLE, {dir.path(), "32"}, dir.path());
    ASSERT_EQ(data.status, 0) << data.out;
    const std::string params = dir.path() + "/parameters.xml";
    std::string text = readWholeFile(params);
    const std::string zScale2 = "A=\"1 0 0 0 0 1 0 0 0 0 2 0 0 0 0 1\"";
    const std::size_t at = text.find(zScale2);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, zScale2.size(), "A=\"1 0 0 0 0 1 0 0 0 0 16777216 0 0 0 0 1\"");
    dir.write("parameters.xml", text);

    const programRun r = runProgram(TARVANE_EXECUTABLE, {params}, dir.path(), std::uint64_t(32) << 30);
    EXPECT_EQ(r.status, tarvane::statusNotEnoughMemory) << r.out << r.err;
    const std::string tail = "Applying affine transformation to view 0\n"
                             "ERROR: not enough memory: view 0 needed 1099511627776 bytes\n";
    ASSERT_GE(r.out.size(), tail.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
    EXPECT_EQ(r.err, "");
}

}  // namespace
