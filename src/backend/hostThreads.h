// The process's one pool of compute threads on the host: the host kernels and FFTW's transforms run
// on it. Its threads sleep on a condition variable between calls, so that waiting for work costs
// no processor time: on a machine busy with other work, threads that spin while they wait take
// cores from that work and from each other (with a spinning pool a small fusion took 20 to 30 s
// of wall time instead of half a second).
#pragma once

#include <cstdint>
#include <type_traits>

namespace gpu {

// Runs task(context, i) for every i in [0, count), on the calling thread and up to
// vxsProcessThreadCount() - 1 pool threads (started on first need, kept for the process), each
// taking the next index when it is done with one; returns when every task has finished. A call
// from inside a task, or while another thread's call holds the pool, runs its tasks on the
// calling thread alone. Tasks must not throw.
void runOnHostThreads(std::int64_t count, void (*task)(void* context, std::int64_t index), void* context);

template <class Task>
void runOnHostThreads(std::int64_t count, const Task& task)
{
    runOnHostThreads(
        count, [](void* context, std::int64_t index) { (*static_cast<const Task*>(context))(index); },
        const_cast<void*>(static_cast<const void*>(&task)));
}

}  // namespace gpu
