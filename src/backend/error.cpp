/*
 * Gives failures and warnings one textual form and one way out. Whatever exception is in flight
 * can be turned into an error, whose status then becomes the process's exit code. Warnings go to
 * one process-wide listener, guarded by a mutex and swapped in and out by scope objects, or are
 * printed when none is installed.
 */
#include "backend/error.h"

#include <iostream>
#include <mutex>
#include <utility>
#include <system_error>

namespace tarvane {

namespace {

constexpr const char* errorPrefix = "ERROR: ";

bool startsWithErrorPrefix(const std::string& line)
{
    // Searching backwards from position 0 can match only at the start, so a prefix later in the
    // line does not count.
    return line.rfind(errorPrefix, 0) == 0;
}

}  // namespace

const char* statusName(status s)
{
    switch (s) {
#define TARVANE_STATUS_CASE(name, value) \
    case status::name:                   \
        return #name;
        TARVANE_EXIT_STATUSES(TARVANE_STATUS_CASE)
#undef TARVANE_STATUS_CASE
    }
    return "unknown";
}

// A line that already has the prefix is kept as it is, so rewrapping a message does not double it;
// reason() relies on the prefix being there.
error::error(tarvane::status status, const std::string& line)
    : std::runtime_error(startsWithErrorPrefix(line) ? line : errorPrefix + line), status_(status)
{
}

std::string error::reason() const
{
    return std::string(what()).substr(std::string(errorPrefix).size());
}

namespace {

std::mutex listenerMutex;
warningListener installedListener;

}  // namespace

void warn(const std::string& text, const std::function<void(const std::string& line)>& print)
{
    warningListener listener;
    {
        // The listener is copied under the lock but called after its release, so it may itself
        // warn or open a scope without deadlock.
        std::lock_guard<std::mutex> lock(listenerMutex);
        listener = installedListener;
    }
    // A listener gets the bare text; only the printed forms carry the prefix.
    if (listener)
        listener(text);
    else if (print)
        print("WARNING: " + text);
    else
        std::cout << "WARNING: " << text << std::endl;
}

warningListenerScope::warningListenerScope(warningListener listener)
{
    std::lock_guard<std::mutex> lock(listenerMutex);
    // Each scope keeps the listener it replaced and puts it back at its end, so scopes must end in
    // reverse order of their creation.
    previous_ = std::exchange(installedListener, std::move(listener));
}

warningListenerScope::~warningListenerScope()
{
    std::lock_guard<std::mutex> lock(listenerMutex);
    installedListener = std::move(previous_);
}

void throwNotEnoughMemory(const std::string& what, std::uint64_t bytes)
{
    throw error(status::notEnoughMemory,
                "ERROR: not enough memory: " + what + " needed " + std::to_string(bytes) + " bytes");
}

error currentFailure()
{
    try {
        // Rethrows to recover the exception's type, so this must run while one is being handled;
        // otherwise the bare throw terminates the program. The handlers for derived types must
        // stay ahead of std::exception, which would catch them first and lose their status.
        throw;
    } catch (const error& e) {
        return e;
    } catch (const std::bad_alloc&) {
        return error(status::notEnoughMemory, "ERROR: not enough memory: an allocation failed");
    } catch (const std::system_error& e) {
        // A thread or mapping the system will not give (pthread_create's EAGAIN, ENOMEM) is a
        // shortage like a failed allocation, not a fault of the program.
        if (e.code() == std::errc::resource_unavailable_try_again || e.code() == std::errc::not_enough_memory)
            return error(status::notEnoughMemory,
                         std::string("ERROR: not enough memory: the system could not provide a thread or memory (") +
                             e.what() + ")");
        return error(status::failure, e.what());
    } catch (const std::exception& e) {
        return error(status::failure, e.what());
    } catch (...) {
        return error(status::failure, "unknown failure");
    }
}

int reportCurrentException(std::ostream& out)
{
    const error failure = currentFailure();
    out << failure.what() << std::endl;
    return exitCode(failure.status());
}

}  // namespace tarvane
