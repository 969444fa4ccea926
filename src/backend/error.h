// The project's one error type and the few helpers that carry a failure from where it happens to
// the `main` that turns it into the program's "ERROR: " line and exit status. Library code never
// ends the process.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>

#include "backend/hostMemory.h"

namespace tarvane {

// Every exit status of the programs, once: its name, its value and what ends with it. Users'
// scripts test these values, so a value never changes meaning; the table of the user documentation
// is tested against this list. Statuses 2 to 7 are also the codes of the vxs library, which a
// failed read or write of a vxs file passes on.
#define TARVANE_EXIT_STATUSES(X)                                                                        \
    X(success, 0)            /* the program did what was asked */                                     \
    X(failure, 1)            /* GPU runtime or FFT library error, no usable device, a system error */ \
    X(unusableInput, 2)      /* a file that cannot be read, a matrix that cannot be inverted, a      \
                                missing part file, a small program's usage */                         \
    X(refusedData, 3)        /* inputs that give no meaningful fusion, an output not written */       \
    X(unusableContent, 4)    /* a damaged vxs file, a failed write; no bead to measure a PSF from */ \
    X(cannotCreate, 5)       /* a vxs file that cannot be created, an unknown compression */          \
    X(unstorable, 6)         /* a request the vxs format cannot hold */                               \
    X(incomplete, 7)         /* planes left without a deconvolved block; vxs memory or threads */     \
    X(notEnoughMemory, 9)    /* host memory, a thread or a mapping the system would not give */       \
    X(kernelTooLong, 10)     /* a convolution kernel beyond its taps */                               \
    X(refusedParameters, 255) /* a parameter file, dataset or command line that cannot be used */

enum class status : int {
#define TARVANE_STATUS_ENUMERATOR(name, value) name = value,
    TARVANE_EXIT_STATUSES(TARVANE_STATUS_ENUMERATOR)
#undef TARVANE_STATUS_ENUMERATOR
};

// Every status in the order of the list above.
constexpr status everyStatus[] = {
#define TARVANE_STATUS_ELEMENT(name, value) status::name,
    TARVANE_EXIT_STATUSES(TARVANE_STATUS_ELEMENT)
#undef TARVANE_STATUS_ELEMENT
};

// The name of a status in the list above ("notEnoughMemory").
const char* statusName(status s);

// The value a program ends with.
constexpr int exitCode(status s) { return static_cast<int>(s); }

// A failure that ends the run: what() is the complete line to print, "ERROR: " and the reason
// (without end of line), and status() the exit status of the program.
class error : public std::runtime_error {
public:
    // line: the reason after "ERROR: ", which is added when line does not start with it.
    error(tarvane::status status, const std::string& line);
    tarvane::status status() const { return status_; }
    // The line without its "ERROR: ".
    std::string reason() const;

private:
    tarvane::status status_;
};

// The parts written one after the other as a stream writes them.
template <class... Parts>
std::string textOf(const Parts&... parts)
{
    std::ostringstream text;
    (text << ... << parts);
    return text.str();
}

// Throws error(s, textOf(parts...)).
template <class... Parts>
[[noreturn]] void fail(tarvane::status s, const Parts&... parts)
{
    throw error(s, textOf(parts...));
}

// Receives each warning (a run that goes on, but whose user should know) as its text without
// "WARNING: ".
using warningListener = std::function<void(const std::string& text)>;

// Hands a warning to the listener installed (warningListenerScope). Without one, print gets the
// line "WARNING: <text>"; by default it goes to standard output, as the programs show warnings.
void warn(const std::string& text, const std::function<void(const std::string& line)>& print = {});

// Installs a listener for the warnings of every thread of the process while it lives; the one
// before it is restored after.
class warningListenerScope {
public:
    explicit warningListenerScope(warningListener listener);
    ~warningListenerScope();
    warningListenerScope(const warningListenerScope&) = delete;
    warningListenerScope& operator=(const warningListenerScope&) = delete;

private:
    warningListener previous_;
};

// "ERROR: not enough memory: <what> needed <bytes> bytes", status notEnoughMemory.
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

// The exception being handled as the project's error: tarvane::error as it is, running out of
// memory (an allocation, or a thread or mapping the system refuses for want of resources) with
// status::notEnoughMemory, another system error or any other exception with status::failure.
error currentFailure();

// Prints the line of the exception being handled (currentFailure) to out and returns its exit
// code. The one place a failure becomes the program's "ERROR: " line.
int reportCurrentException(std::ostream& out = std::cout);

// Runs a program body and turns every failure into its line on standard output and its exit code
// (reportCurrentException). For the mains of the programs.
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
