#include "backend/hostThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "vxs_thread_count.h"

namespace {

// Runs every index of a call once: counts of every index afterwards.
std::vector<int> timesRun(std::int64_t count)
{
    std::unique_ptr<std::atomic<int>[]> runs(new std::atomic<int>[count > 0 ? count : 1]());
    gpu::runOnHostThreads(count, [&](std::int64_t i) { runs[i].fetch_add(1); });
    std::vector<int> result;
    for (std::int64_t i = 0; i < count; ++i)
        result.push_back(runs[i].load());
    return result;
}

}  // namespace

// Every task of a call runs exactly once, and the call returns only when all have finished, for
// counts around the thread count and far past it; calls follow each other with no task of one
// seen by another.
TEST(HostThreads, RunEveryTaskOnceBeforeReturning)
{
    const std::int64_t threads = vxsProcessThreadCount();
    for (const std::int64_t count : {std::int64_t(0), std::int64_t(1), std::int64_t(2), threads - 1, threads,
                                     threads + 1, std::int64_t(1000), std::int64_t(100000)})
        for (int repeat = 0; repeat < 20; ++repeat) {
            const std::vector<int> runs = timesRun(count);
            ASSERT_EQ(static_cast<std::int64_t>(runs.size()), count);
            for (std::int64_t i = 0; i < count; ++i)
                ASSERT_EQ(runs[i], 1) << "task " << i << " of " << count << ", call " << repeat;
        }
}

// A call from inside a task, and calls from several threads at once, run all their tasks too
// (on the calling thread when the pool is taken).
TEST(HostThreads, NestedAndConcurrentCallsRunTheirTasks)
{
    std::atomic<int> inner{0};
    gpu::runOnHostThreads(16, [&](std::int64_t) { gpu::runOnHostThreads(10, [&](std::int64_t) { ++inner; }); });
    EXPECT_EQ(inner.load(), 160);

    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int k = 0; k < 4; ++k)
        callers.emplace_back([&] {
            for (int repeat = 0; repeat < 50; ++repeat)
                for (const int runs : timesRun(37))
                    wrong += runs != 1;
        });
    for (std::thread& caller : callers)
        caller.join();
    EXPECT_EQ(wrong.load(), 0);
}

// With more than one thread, tasks run on more than one: each task waits until a task of another
// thread has started (a helper that never came would end the wait after a minute, and the test).
TEST(HostThreads, ShareTheTasksAmongThreads)
{
    if (vxsProcessThreadCount() < 2)
        GTEST_SKIP() << "this process runs on one thread";
    std::mutex mutex;
    std::condition_variable arrived;
    std::set<std::thread::id> seen;
    gpu::runOnHostThreads(2, [&](std::int64_t) {
        std::unique_lock<std::mutex> lock(mutex);
        seen.insert(std::this_thread::get_id());
        arrived.notify_all();
        arrived.wait_for(lock, std::chrono::minutes(1), [&] { return seen.size() >= 2; });
    });
    EXPECT_EQ(seen.size(), 2u);
}
