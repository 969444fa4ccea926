#include "backend/fftWisdom.h"

#include "backend/deviceBackend.h"
#include "backend/error.h"
#include "vxs_atomic_file.h"

#include <fcntl.h>
#include <fftw3.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

namespace {

std::string cacheFolder()
{
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg != nullptr && xdg[0] == '/')
        return std::string(xdg) + "/tarvane";
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') {
        const passwd* user = getpwuid(getuid());
        home = user != nullptr ? user->pw_dir : "/tmp";
    }
    return std::string(home) + "/.cache/tarvane";
}

// Letters, digits, '.' and '-' stay; anything else becomes '_'.
std::string fileNamePart(std::string text)
{
    for (char& c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'))
            c = '_';
    return text;
}

std::string fnv1aHex(const std::string& text)
{
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return hex;
}

// Creates the folder and its missing parents, private to the user as cache folders should be.
bool makeFolders(const std::string& folder)
{
    for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string part = folder.substr(0, slash);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            return true;
    }
}

// FFTW's wisdom for the sizes of a machine takes kilobytes; a file past this is not one.
constexpr std::uint64_t largestWisdomBytes = std::uint64_t(16) << 20;

// Reads the whole file into text; returns why it was not read: nothing when it was, an empty reason
// when there is no file. Only a regular file is read: opening a FIFO would wait for a writer
// forever, and a device such as /dev/zero would never end.
std::optional<std::string> unreadable(const std::string& path, std::string& text)
{
    const int in = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in < 0)
        return errno == ENOENT ? std::string() : "cannot be read (" + std::string(std::strerror(errno)) + ")";
    std::optional<std::string> why;
    struct stat status {};
    if (fstat(in, &status) != 0)
        why = "cannot be read (" + std::string(std::strerror(errno)) + ")";
    else if (!S_ISREG(status.st_mode))
        why = "is not a regular file";
    else if (std::uint64_t(status.st_size) > largestWisdomBytes)
        why = "is larger than any wisdom file (" + std::to_string(status.st_size) + " bytes)";
    char buffer[65536];
    for (ssize_t n = 0; !why && (n = read(in, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno != EINTR)
            why = "cannot be read (" + std::string(std::strerror(errno)) + ")";
        else if (n > 0 && (text.append(buffer, std::size_t(n)), text.size() > largestWisdomBytes))
            why = "is larger than any wisdom file";
    }
    close(in);
    return why;
}

}  // namespace

std::string fftWisdomSession::filePath()
{
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0)
        std::strcpy(host, "unknown-host");
    return cacheFolder() + "/fftw-wisdom-" + fileNamePart(host) + "-" + fnv1aHex(gpu::hostCpuModel()) + "-" +
           fileNamePart(fftwf_version);
}

fftWisdomSession::fftWisdomSession() : path(filePath())
{
    const std::string folder = path.substr(0, path.find_last_of('/'));
    if (!makeFolders(folder) ||
        (lockFile = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) < 0)
        tarvane::warn("FFT plans cannot be kept in " + folder + ": " + std::strerror(errno) +
                      "; they are measured again in every run");
    // Without locks (some network file systems) processes may measure the same size twice; the
    // atomic replacement still keeps the file whole. A run that has to wait for another says so.
    bool held = false;
    while (lockFile >= 0 && !(held = flock(lockFile, LOCK_EX | LOCK_NB) == 0) && errno == EINTR) {
    }
    if (lockFile >= 0 && !held && errno == EWOULDBLOCK) {
        std::cout << "Waiting for another run measuring FFT plans on this machine (it holds " << path << ".lock)"
                  << std::endl;
        while (flock(lockFile, LOCK_EX) != 0 && errno == EINTR) {
        }
    }

    // Something else than a file at the path (a FIFO, a device) is left alone: nothing is saved
    // over it (importFile reads nothing from it and says so).
    struct stat status {};
    if (lockFile >= 0 && stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        close(lockFile);
        lockFile = -1;
    }
    importFile();
}

void fftWisdomSession::importFile()
{
    const std::string path = filePath();
    // A process reads the file at the start of planning and again before measuring: one warning
    // for what is wrong with it is enough.
    static bool warned = false;
    std::string text;
    if (const std::optional<std::string> why = unreadable(path, text)) {
        if (why->empty() || std::exchange(warned, true))
            return;
        if (*why == "is not a regular file")
            tarvane::warn("FFT wisdom file " + path +
                          " is not a regular file; it is left alone and plans are measured again in every run");
        else
            tarvane::warn("FFT wisdom file " + path + " " + *why + "; it is replaced");
        return;
    }
    if (fftwf_import_wisdom_from_string(text.c_str()) == 0 && !std::exchange(warned, true))
        tarvane::warn("FFT wisdom file " + path +
                      " is damaged or was written by another FFTW; it is ignored and replaced");
}

fftWisdomSession::~fftWisdomSession()
{
    if (lockFile >= 0)
        close(lockFile);
}

void fftWisdomSession::save()
{
    if (lockFile < 0)
        return;
    vxs_atomicFile out;
    if (!out.open(path)) {
        tarvane::warn("FFT wisdom cannot be saved to " + path + ": " + std::strerror(errno));
        return;
    }
    fftwf_export_wisdom_to_file(out.file());
    if (!out.commit())
        tarvane::warn("FFT wisdom cannot be saved to " + path + ": " + std::strerror(errno));
}
