/*
 * Serialises library steps across the process while collecting their warnings and redirecting
 * std::cout, and adapts a Python callable to the library's progress callback. The constructor
 * takes the process-wide turn before it swaps the stream's buffer. The destructor puts the old
 * buffer back before the members go, so the turn is released last. Collected warnings reach Python
 * only when they are passed to issueWarnings.
 */
#include "libraryCall.h"

#include <iostream>

#include <nanobind/stl/string.h>

namespace nb = nanobind;

namespace tarvane::python {

namespace {

std::mutex& callTurn()
{
    static std::mutex turn;
    return turn;
}

// A stream buffer that takes every character and keeps none.
class discardingBuffer : public std::streambuf {
protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

std::streambuf* nowhere()
{
    static discardingBuffer buffer;
    return &buffer;
}

}  // namespace

// Members initialise in declaration order: turn is locked first, and warningsMutex and collected
// exist before the lambda copies their pointers.
libraryCall::libraryCall(std::ostream* lines)
    : turn(callTurn()),
      listener([warningsMutex = warningsMutex, collected = collected](const std::string& text) {
          std::lock_guard<std::mutex> lock(*warningsMutex);
          collected->push_back(text);
      }),
      previousLines(std::cout.rdbuf(lines != nullptr ? lines->rdbuf() : nowhere()))
{
}

libraryCall::~libraryCall()
{
    std::cout.rdbuf(previousLines);
}

std::vector<std::string> libraryCall::warnings() const
{
    std::lock_guard<std::mutex> lock(*warningsMutex);
    return *collected;
}

void issueWarnings(const std::vector<std::string>& warnings)
{
    // PyErr_WarnEx returns nonzero when a warnings filter turns the warning into an exception; the
    // throw passes that on and leaves the rest unissued.
    for (const std::string& warning : warnings)
        if (PyErr_WarnEx(PyExc_RuntimeWarning, warning.c_str(), 1) != 0)
            throw nb::python_error();
}

progressListener pythonProgress(nb::object report)
{
    if (report.is_none())
        return {};
    // The report may outlive no Python reference: it is held here, released with the GIL held.
    auto held = std::shared_ptr<nb::object>(new nb::object(std::move(report)), [](nb::object* o) {
        nb::gil_scoped_acquire acquired;
        delete o;
    });
    return [held](const std::string& task, double done, double total, const std::string& detail) {
        nb::gil_scoped_acquire acquired;
        try {
            (*held)(task, done, total, detail);
        } catch (nb::python_error& e) {
            e.discard_as_unraisable("tarvane progress report");
        }
    };
}

}  // namespace tarvane::python
