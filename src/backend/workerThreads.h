// Worker threads that hand their failures to the thread that started them.
#pragma once

#include <cstddef>
#include <thread>
#include <vector>

#include "backend/error.h"

namespace tarvane {

// Runs body(k) on one new thread for each k in [0, n) and returns when all of them have ended. The
// first failure of a body is rethrown here. When a thread cannot be started, the ones already
// running are joined before that failure is rethrown, so no thread outlives the call.
template <class Body>
void runWorkerThreads(std::size_t n, Body body)
{
    workerFailures failures;
    std::vector<std::thread> workers;
    workers.reserve(n);
    try {
        for (std::size_t k = 0; k < n; ++k)
            workers.emplace_back([&failures, &body, k] { failures.run([&body, k] { body(k); }); });
    } catch (...) {
        for (std::thread& worker : workers)
            worker.join();
        throw;
    }
    for (std::thread& worker : workers)
        worker.join();
    failures.rethrowFirst();
}

}  // namespace tarvane
