// How a binding runs a step of the library: one call at a time per process, its warnings collected
// through the library's warning listener (to be issued as Python warnings once the call is over),
// its informational lines (progress, what is being read) kept off Python's standard output.
// Failures arrive as tarvane::error, which the module turns into tarvane.TarvaneError.
#pragma once

#include <iostream>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <vector>

#include "backend/error.h"
#include "pipeline/progressReporter.h"

#include <nanobind/nanobind.h>

namespace tarvane::python {

// Held while a library step runs. std::cout is one per process and the steps use every core, so
// steps from several Python threads run one after the other rather than interleaving. The steps'
// informational lines go to lines (nowhere by default) while it lives.
class libraryCall {
public:
    explicit libraryCall(std::ostream* lines = nullptr);
    ~libraryCall();
    libraryCall(const libraryCall&) = delete;
    libraryCall& operator=(const libraryCall&) = delete;

    // The warnings given so far, without their "WARNING: ".
    std::vector<std::string> warnings() const;

private:
    std::unique_lock<std::mutex> turn;
    std::shared_ptr<std::mutex> warningsMutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::string>> collected = std::make_shared<std::vector<std::string>>();
    tarvane::warningListenerScope listener;
    std::streambuf* previousLines;
};

// Issues each warning as a Python RuntimeWarning (the GIL held).
void issueWarnings(const std::vector<std::string>& warnings);

// A progress listener that calls report(task, done, total, detail) with the GIL held; none for
// None. Failures of the callable are reported as unraisable: progress never stops a run.
progressListener pythonProgress(nanobind::object report);

}  // namespace tarvane::python
