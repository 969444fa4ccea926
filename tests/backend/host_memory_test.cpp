// The usable host memory follows the process's address-space limit, checked in a child process so
// the limit does not reach the rest of the suite.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "backend/error.h"
#include "backend/hostMemory.h"

namespace {

TEST(HostMemory, AddressSpaceLimitBoundsTheUsableBytes)
{
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const std::uint64_t before = hostMemory::usableBytes();
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        const std::uint64_t cap = std::uint64_t(1) << 40;  // 1 TiB: room for the test process itself
        limit.rlim_cur = static_cast<rlim_t>(cap);
        if (setrlimit(RLIMIT_AS, &limit) != 0)
            _exit(10);
        const hostMemory::sources s = hostMemory::readSources();
        // With the limit set, the address space left is below the limit and counted in the minimum.
        if (!(s.addressSpaceLeft < cap && hostMemory::usableBytes() <= s.addressSpaceLeft))
            _exit(11);
        if (before == 0)
            _exit(12);
        try {
            hostMemory::require("a test volume", cap);
            _exit(13);
        } catch (const tarvane::error& e) {
            const std::string line = e.what();
            if (e.status() != tarvane::statusNotEnoughMemory ||
                line.rfind("ERROR: not enough memory: a test volume needed 1099511627776 bytes, available ", 0) != 0)
                _exit(14);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
