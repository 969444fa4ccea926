#include "backend/hostThreads.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <semaphore.h>
#include <system_error>
#include <thread>
#include <vector>

#include "vxs_thread_count.h"

namespace gpu {

namespace {

thread_local bool insideTask = false;

// A call posts a semaphore once for each helper it has places for, so helpers start at once,
// without taking a lock one after another; a helper takes a place with one atomic step on the
// control word (the call's generation, its places left and the helpers inside it), or finds none
// left and sleeps again. A call ends when its last task has finished, not when every helper has
// woken: under load a helper may get no processor for a while, and the tasks go to those that
// run. It closes its places first and then waits for the helpers inside it, so none of them ever
// sees the counters of a later call.
class hostThreadPool {
public:
    hostThreadPool() { sem_init(&wakeUp, 0, 0); }

    ~hostThreadPool()
    {
        stopping.store(true);
        for (std::size_t k = 0; k < helpers.size(); ++k)
            sem_post(&wakeUp);
        for (std::thread& helper : helpers)
            helper.join();
        sem_destroy(&wakeUp);
    }

    // False when the pool is busy with another thread's call.
    bool run(std::int64_t count, void (*task)(void*, std::int64_t), void* context, int threads)
    {
        std::unique_lock<std::mutex> oneCall(calling, std::try_to_lock);
        if (!oneCall.owns_lock())
            return false;
        int wanted = static_cast<int>(std::min<std::int64_t>({threads - 1, count - 1, maxPlaces}));
        startHelpers(wanted);
        job = {task, context, count};
        next.store(0);
        remaining.store(count);
        const std::uint64_t generation = (control.load() >> 32) + 1;
        control.store(generation << 32 | std::uint64_t(wanted) << 16);
        for (int k = 0; k < wanted; ++k)
            sem_post(&wakeUp);
        work(job);

        std::uint64_t c = control.load();
        while (!control.compare_exchange_weak(c, c & ~placesMask)) {
        }
        // Posts no helper took a place for would only wake helpers for nothing later.
        for (std::uint64_t left = (c & placesMask) >> 16; left > 0 && sem_trywait(&wakeUp) == 0; --left) {
        }
        std::unique_lock<std::mutex> lock(mutex);
        finished.wait(lock, [this] { return remaining.load() == 0 && (control.load() & joinedMask) == 0; });
        return true;
    }

private:
    struct jobRecord {
        void (*task)(void*, std::int64_t) = nullptr;
        void* context = nullptr;
        std::int64_t count = 0;
    };
    static constexpr std::uint64_t joinedMask = 0xffff, placesMask = 0xffff0000;
    static constexpr std::int64_t maxPlaces = 0xffff;

    std::mutex calling;  // one call at a time
    std::vector<std::thread> helpers;
    sem_t wakeUp;
    jobRecord job;  // written only while no helper is inside a call
    std::atomic<std::uint64_t> control{0};   // generation << 32 | places << 16 | joined
    std::atomic<std::int64_t> next{0};       // the next task to take
    std::atomic<std::int64_t> remaining{0};  // tasks not finished
    std::atomic<bool> stopping{false};
    std::mutex mutex;  // for the caller's wait only
    std::condition_variable finished;

    // The last to finish (a task, or a helper's part in a call) tells the caller, through the
    // mutex, so that the caller cannot miss it between its test and its wait.
    void tellCaller()
    {
        { std::lock_guard<std::mutex> lock(mutex); }
        finished.notify_all();
    }

    void work(const jobRecord& j)
    {
        insideTask = true;
        for (std::int64_t i = next.fetch_add(1); i < j.count; i = next.fetch_add(1)) {
            j.task(j.context, i);
            if (remaining.fetch_sub(1) == 1)
                tellCaller();
        }
        insideTask = false;
    }

    // A thread the system will not start leaves the call to fewer.
    void startHelpers(int& count)
    {
        while (static_cast<int>(helpers.size()) < count) {
            try {
                helpers.emplace_back([this] { helperLoop(); });
            } catch (const std::system_error&) {
                count = static_cast<int>(helpers.size());
            }
        }
    }

    void helperLoop()
    {
        for (;;) {
            while (sem_wait(&wakeUp) != 0) {
            }
            if (stopping.load())
                return;
            std::uint64_t c = control.load();
            bool placed = false;
            while ((c & placesMask) != 0 && !(placed = control.compare_exchange_weak(c, c - 0x10000 + 1))) {
            }
            if (!placed)
                continue;
            work(job);
            if ((control.fetch_sub(1) & joinedMask) == 1)
                tellCaller();
        }
    }
};

}  // namespace

void runOnHostThreads(std::int64_t count, void (*task)(void* context, std::int64_t index), void* context)
{
    if (count <= 0)
        return;
    const int threads = vxsProcessThreadCount();
    if (count > 1 && threads > 1 && !insideTask) {
        static hostThreadPool pool;
        if (pool.run(count, task, context, threads))
            return;
    }
    for (std::int64_t i = 0; i < count; ++i)
        task(context, i);
}

}  // namespace gpu
