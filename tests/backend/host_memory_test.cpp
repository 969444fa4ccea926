// The usable host memory follows the process's address-space limit, and shortages end as "not
// enough memory"; limits are set in child processes so they do not reach the rest of the suite.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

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
            if (e.status() != tarvane::status::notEnoughMemory ||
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

// Every failure a main can meet becomes one line and a status; shortages of memory, threads or
// address space are all "not enough memory" (status 9).
TEST(HostMemory, FailuresBecomeOneLineAndTheirStatus)
{
    const struct {
        const char* what;
        std::function<void()> fail;
        tarvane::status status;
        std::string line;
    } cases[] = {
        {"library refusal", [] { throw tarvane::error(tarvane::status::refusedData, "ERROR: a refusal"); }, tarvane::status::refusedData, "ERROR: a refusal"},
        {"failed allocation", [] { throw std::bad_alloc(); }, tarvane::status::notEnoughMemory,
         "ERROR: not enough memory: an allocation failed"},
        {"thread the system will not start",
         [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread"); },
         tarvane::status::notEnoughMemory,
         "ERROR: not enough memory: the system could not provide a thread or memory (thread: " +
             std::make_error_code(std::errc::resource_unavailable_try_again).message() + ")"},
        {"mapping refused", [] { throw std::system_error(std::make_error_code(std::errc::not_enough_memory), "map"); },
         tarvane::status::notEnoughMemory,
         "ERROR: not enough memory: the system could not provide a thread or memory (map: " +
             std::make_error_code(std::errc::not_enough_memory).message() + ")"},
        {"other system error", [] { throw std::system_error(std::make_error_code(std::errc::io_error), "disk"); }, tarvane::status::failure,
         "ERROR: disk: " + std::make_error_code(std::errc::io_error).message()},
        {"anything else", [] { throw 7; }, tarvane::status::failure, "ERROR: unknown failure"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        const int status = tarvane::runReportingErrors([&] {
            c.fail();
            return 0;
        });
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line + "\n") << c.what;
        EXPECT_EQ(status, tarvane::exitCode(c.status)) << c.what;
    }
}

// Under an address-space limit that leaves no room for a thread's stack, starting a thread ends as
// not enough memory, not as a crash or the system's own message (checked in a child process).
TEST(HostMemory, ThreadBeyondTheAddressSpaceIsNotEnoughMemory)
{
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::ifstream statm("/proc/self/statm");
        std::uint64_t pages = 0;
        statm >> pages;
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        // Room for small allocations, none for a default 8 MiB stack.
        limit.rlim_cur = static_cast<rlim_t>(pages * sysconf(_SC_PAGESIZE) + (std::uint64_t(2) << 20));
        if (setrlimit(RLIMIT_AS, &limit) != 0)
            _exit(10);
        testing::internal::CaptureStdout();
        const int status = tarvane::runReportingErrors([] {
            std::thread t([] {});
            t.join();
            return 0;
        });
        const std::string out = testing::internal::GetCapturedStdout();
        _exit(status == tarvane::exitCode(tarvane::status::notEnoughMemory) && out.rfind("ERROR: not enough memory: ", 0) == 0 ? 0 : 11);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
