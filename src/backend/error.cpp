#include "backend/error.h"

#include <iostream>
#include <system_error>

namespace tarvane {

void throwNotEnoughMemory(const std::string& what, std::uint64_t bytes)
{
    throw error(statusNotEnoughMemory,
                "ERROR: not enough memory: " + what + " needed " + std::to_string(bytes) + " bytes");
}

int reportCurrentException()
{
    int status = 1;
    std::string line;
    try {
        throw;
    } catch (const error& e) {
        status = e.status();
        line = e.what();
    } catch (const std::bad_alloc&) {
        status = statusNotEnoughMemory;
        line = "ERROR: not enough memory: an allocation failed";
    } catch (const std::system_error& e) {
        // A thread or mapping the system will not give (pthread_create's EAGAIN, ENOMEM) is a
        // shortage like a failed allocation, not a fault of the program.
        if (e.code() == std::errc::resource_unavailable_try_again || e.code() == std::errc::not_enough_memory) {
            status = statusNotEnoughMemory;
            line = std::string("ERROR: not enough memory: the system could not provide a thread or memory (") +
                   e.what() + ")";
        } else {
            line = std::string("ERROR: ") + e.what();
        }
    } catch (const std::exception& e) {
        line = std::string("ERROR: ") + e.what();
    } catch (...) {
        line = "ERROR: unknown failure";
    }
    std::cout << line << std::endl;
    return status;
}

}  // namespace tarvane
