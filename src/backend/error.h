// The project's one error type and the few helpers that carry a failure from where it happens to
// the `main` that turns it into the program's "ERROR: " line and exit status. Library code never
// ends the process.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

#include "backend/hostMemory.h"

namespace tarvane {

// Exit status of a run that could not get the memory it needed.
constexpr int statusNotEnoughMemory = 9;

// A failure that ends the run: what() is the complete line to print (without end of line) and
// status() the exit status of the program.
class error : public std::runtime_error {
public:
    error(int status, const std::string& line) : std::runtime_error(line), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// "ERROR: not enough memory: <what> needed <bytes> bytes", status statusNotEnoughMemory.
[[noreturn]] void throwNotEnoughMemory(const std::string& what, std::uint64_t bytes);

// Host arrays from this size on are checked against the memory the process can still get (see
// hostMemory::usableBytes) before they are allocated: beyond it an allocation fails late or, granted
// by overcommit, ends the process when touched. Smaller ones are not worth the probe.
constexpr std::uint64_t checkedHostArrayBytes = std::uint64_t(64) << 20;

// A host array of n elements. One larger than the memory the process can get is refused with
// "ERROR: not enough memory: <what> needed N bytes, available M bytes"; an allocation failure is
// reported as not enough memory for what.
template <class T>
std::unique_ptr<T[]> allocateHostArray(std::uint64_t n, const char* what)
{
    if (n > UINT64_MAX / sizeof(T))
        throwNotEnoughMemory(what, UINT64_MAX);
    if (n * sizeof(T) >= checkedHostArrayBytes)
        hostMemory::require(what, n * sizeof(T));
    try {
        return std::unique_ptr<T[]>(new T[n]);
    } catch (const std::bad_alloc&) {
        throwNotEnoughMemory(what, n * sizeof(T));
    } catch (const std::length_error&) {
        throwNotEnoughMemory(what, n * sizeof(T));
    }
}

// Keeps the first failure of a set of worker threads so that the thread joining them can rethrow
// it. Each worker runs its body through run().
class workerFailures {
public:
    template <class Body>
    void run(Body&& body)
    {
        try {
            body();
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!first_)
                first_ = std::current_exception();
        }
    }
    bool any() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return first_ != nullptr;
    }
    // Call after joining every worker.
    void rethrowFirst() const
    {
        if (first_)
            std::rethrow_exception(first_);
    }

private:
    mutable std::mutex mutex_;
    std::exception_ptr first_;
};

// Prints the line of the exception being handled and returns its status (see runReportingErrors).
int reportCurrentException();

// Runs a program body and turns every failure into its line on standard output and a status:
// tarvane::error keeps its own, running out of memory (an allocation, or a thread or mapping the
// system refuses for want of resources) gives statusNotEnoughMemory, another system error or any
// other exception 1. For the mains of the programs.
template <class Body>
int runReportingErrors(Body&& body)
{
    try {
        return body();
    } catch (...) {
        return reportCurrentException();
    }
}

}  // namespace tarvane
