#include "libraryCall.h"

#include <iostream>

#include "backend/error.h"

#include <nanobind/stl/string.h>

namespace nb = nanobind;

namespace tarvane::python {

namespace {

constexpr const char* errorPrefix = "ERROR: ";
constexpr const char* warningPrefix = "WARNING: ";

bool startsWith(const std::string& line, const char* prefix)
{
    return line.rfind(prefix, 0) == 0;
}

std::mutex& callTurn()
{
    static std::mutex turn;
    return turn;
}

}  // namespace

// Whole lines, under a mutex: the block and weights workers write from their own threads.
class capturedOutput::lineBuffer : public std::streambuf {
public:
    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> all = complete;
        if (!partial.empty())
            all.push_back(partial);
        return all;
    }

protected:
    int_type overflow(int_type c) override
    {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            std::lock_guard<std::mutex> lock(mutex);
            append(traits_type::to_char_type(c));
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (std::streamsize k = 0; k < n; ++k)
            append(s[k]);
        return n;
    }

private:
    mutable std::mutex mutex;
    std::vector<std::string> complete;
    std::string partial;

    void append(char c)
    {
        if (c != '\n') {
            partial += c;
            return;
        }
        complete.push_back(std::move(partial));
        partial.clear();
    }
};

capturedOutput::capturedOutput() : buffer(std::make_unique<lineBuffer>()), previous(std::cout.rdbuf(buffer.get()))
{
}

capturedOutput::~capturedOutput()
{
    std::cout.rdbuf(previous);
}

std::string capturedOutput::errorLines() const
{
    std::string text;
    for (const std::string& line : buffer->lines())
        if (startsWith(line, errorPrefix))
            text += (text.empty() ? "" : "\n") + line;
    return text;
}

std::vector<std::string> capturedOutput::warnings() const
{
    std::vector<std::string> found;
    for (const std::string& line : buffer->lines())
        if (startsWith(line, warningPrefix))
            found.push_back(line.substr(std::string(warningPrefix).size()));
    return found;
}

libraryCall::libraryCall() : turn(callTurn())
{
}

void libraryCall::check(int status) const
{
    if (status > 0)
        throw tarvane::error(static_cast<tarvane::status>(status), captured.errorLines());
}

void issueWarnings(const std::vector<std::string>& warnings)
{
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
