// Running out of host memory ends tarvane with one line and the memory status, never with an abort.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "backend/error.h"
#include "programRun.h"
#include "scratchDirectory.h"

namespace {

// View 0 of the demo dataset (32 x 32 x 16) with a huge z scale instead of 2: the output frame and
// every warped volume become far larger than any memory. The first array of
// the frame's size, the warp of view 0, is refused before it is allocated, whether the limit is the
// machine's memory or an address-space limit of 32 GiB (which makes the case certain whatever the
// machine and its overcommit policy).
TEST(tarvaneMemory, notEnoughMemoryIsOneLineAndItsStatus)
{
    const struct {
        const char* zScale;
        std::uint64_t addressSpaceLimit;  // 0: none
        const char* needed;               // bytes of one warped view: 32 x 32 x depth floats
    } cases[] = {
        {"16777216", std::uint64_t(32) << 30, "1099511627776"},  // depth 2^28
        {"1e8", 0, "6553600000000"},  // depth 1.6e9: 6.5 TB
    };
    for (const auto& c : cases) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        if (c.addressSpaceLimit > 0)
            continue;  // the sanitizers reserve more address space than the limit leaves
#endif
        scratchDirectory dir;
        const programRun data = runProgram(DEMO_DATA_EXECUTABLE, {dir.path(), "32"}, dir.path());
        ASSERT_EQ(data.status, 0) << data.out;
        const std::string params =
            dir.write("huge.xml", "<document><view imgFilename=\"view0.vxs\" psfFilename=\"psf0.vxs\" "
                                  "A=\"1 0 0 0 0 1 0 0 0 0 " + std::string(c.zScale) + " 0 0 0 0 1\"/></document>");
        const programRun r = runProgram(TARVANE_EXECUTABLE, {params}, dir.path(), c.addressSpaceLimit);
        EXPECT_EQ(r.status, tarvane::exitCode(tarvane::status::notEnoughMemory)) << c.zScale << "\n" << r.out << r.err;
        const std::string tail = "Applying affine transformation to view 0\n"
                                 "ERROR: not enough memory: view 0 needed " + std::string(c.needed) +
                                 " bytes, available ";
        const std::size_t last = r.out.rfind("Applying affine transformation");
        ASSERT_NE(last, std::string::npos) << r.out;
        EXPECT_EQ(r.out.substr(last, tail.size()), tail) << r.out;
        EXPECT_EQ(r.out.find('\n', last + tail.size()), r.out.size() - 1) << "one line, the last one\n" << r.out;
        EXPECT_EQ(r.err, "");
    }
}

// Blocks are sized by the plan, not by the memory free at the start: the demo gives the same bytes
// under address-space limits of 16 GiB and 2 GiB, and the first limit that leaves too little ends
// the run with one line and the memory status, writing nothing.
TEST(tarvaneMemory, sameBytesUnderAnyLimitItFitsIn)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve more address space than the limits leave";
#endif
    scratchDirectory dir;
    const programRun data = runProgram(DEMO_DATA_EXECUTABLE, {dir.path(), "32"}, dir.path());
    ASSERT_EQ(data.status, 0) << data.out;
    const std::string result = dir.path() + "/view0.vxs_tarvane__iter40_lambdaTV000100.vxs";
    std::string first;
    for (const std::uint64_t limit : {std::uint64_t(16) << 30, std::uint64_t(2) << 30}) {
        std::remove(result.c_str());
        const programRun r = runProgram(TARVANE_EXECUTABLE, {dir.path() + "/parameters.xml"}, dir.path(), limit);
        ASSERT_EQ(r.status, 0) << limit << "\n" << r.out << r.err;
        const std::string bytes = readWholeFile(result);
        ASSERT_FALSE(bytes.empty()) << limit;
        if (first.empty())
            first = bytes;
        EXPECT_TRUE(bytes == first) << "the result under a limit of " << limit << " bytes differs";
    }

    // Where the run stops fitting depends on the machine (its threads, libraries and FFT plans):
    // step the limit down until the run stops, and require that it stops cleanly.
    programRun r;
    std::uint64_t limit = 1000000000;
    for (; limit >= 50000000; limit = limit * 4 / 5) {
        std::remove(result.c_str());
        r = runProgram(TARVANE_EXECUTABLE, {dir.path() + "/parameters.xml"}, dir.path(), limit);
        if (r.status != 0)
            break;
    }
    ASSERT_NE(r.status, 0) << "the run fitted under every limit down to " << limit << " bytes";
    EXPECT_EQ(r.status, tarvane::exitCode(tarvane::status::notEnoughMemory)) << limit << "\n" << r.out << r.err;
    EXPECT_EQ(countOccurrences(r.out, "ERROR: "), 1u) << r.out;
    const std::size_t line = r.out.find("ERROR: not enough memory: ");
    ASSERT_NE(line, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\n', line), r.out.size() - 1) << "one line, the last one\n" << r.out;
    EXPECT_EQ(readWholeFile(result), "") << "no result written";
    EXPECT_EQ(r.err, "");
}

}  // namespace
