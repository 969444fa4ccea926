/*
 * Prints whole lines under one process-wide lock, flushing each one.
 */
#include "vxs_print.h"

#include <mutex>

void vxsPrintLine(const std::string& line, std::ostream& out)
{
    static std::mutex printMutex;
    std::lock_guard<std::mutex> lock(printMutex);
    out << line << std::endl;
}
