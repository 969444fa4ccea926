// How a binding runs a step of the library: one call at a time per process, its standard-output
// lines collected instead of printed, and a refusal (a status above 0 after its "ERROR: " lines)
// raised as the library's error with those lines.
#pragma once

#include <memory>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "pipeline/progressReporter.h"

#include <nanobind/nanobind.h>

namespace tarvane::python {

// Lines written to std::cout while it lives, from any thread; std::cout is restored on destruction.
class capturedOutput {
public:
    capturedOutput();
    ~capturedOutput();
    capturedOutput(const capturedOutput&) = delete;
    capturedOutput& operator=(const capturedOutput&) = delete;

    // The "ERROR: " lines written so far, one per line.
    std::string errorLines() const;
    // The "WARNING: " lines written so far, without their prefix.
    std::vector<std::string> warnings() const;

private:
    class lineBuffer;
    std::unique_ptr<lineBuffer> buffer;
    std::streambuf* previous;
};

// Held while a library step runs. std::cout is one per process and the steps use every core, so
// steps from several Python threads run one after the other rather than interleaving their lines.
class libraryCall {
public:
    libraryCall();
    // Throws tarvane::error with the collected "ERROR: " lines and status when status > 0.
    void check(int status) const;
    const capturedOutput& output() const { return captured; }

private:
    std::unique_lock<std::mutex> turn;
    capturedOutput captured;
};

// Issues each warning as a Python RuntimeWarning (the GIL held).
void issueWarnings(const std::vector<std::string>& warnings);

// A progress listener that calls report(task, done, total, detail) with the GIL held; none for
// None. Failures of the callable are reported as unraisable: progress never stops a run.
progressListener pythonProgress(nanobind::object report);

}  // namespace tarvane::python
