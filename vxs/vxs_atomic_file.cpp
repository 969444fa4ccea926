#include "vxs_atomic_file.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

// The temporaries the signal handlers remove. Process-wide by necessity, since a signal handler
// reaches nothing else; a fixed table of plain characters so that the handler neither allocates
// nor locks, and each entry published through a lock-free atomic.
constexpr int maxListedTemporaries = 64;
enum : int { slotFree, slotFilling, slotListed };

struct ListedTemporary {
    std::atomic<int> state{slotFree};
    pid_t owner = 0; // a forked child must not remove its parent's temporaries
    int folder = -1;
    char name[NAME_MAX + 1] = {};
};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free atomics");

ListedTemporary listedTemporaries[maxListedTemporaries];

constexpr int cleanedSignals[] = {SIGINT, SIGTERM, SIGHUP};

void removeTemporariesAndEnd(int signal)
{
    const pid_t self = getpid();
    for (ListedTemporary& t : listedTemporaries)
        if (t.state.load(std::memory_order_acquire) == slotListed && t.owner == self)
            unlinkat(t.folder, t.name, 0);
    // End the way the signal would have ended the process without this handler.
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    raise(signal);
}

void installSignalCleanup()
{
    static std::once_flag once;
    std::call_once(once, [] {
        for (int s : cleanedSignals) {
            struct sigaction current;
            if (sigaction(s, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) ||
                current.sa_handler != SIG_DFL)
                continue; // ignored, or the program handles it itself
            struct sigaction cleanup = {};
            cleanup.sa_handler = removeTemporariesAndEnd;
            sigemptyset(&cleanup.sa_mask);
            for (int other : cleanedSignals)
                sigaddset(&cleanup.sa_mask, other);
            sigaction(s, &cleanup, nullptr);
        }
    });
}

// Slot of the listed temporary, or -1 when all slots are taken (the temporary is then removed on
// every path except these signals).
int listTemporary(int folder, const std::string& name)
{
    installSignalCleanup();
    for (int k = 0; k < maxListedTemporaries; k++) {
        ListedTemporary& t = listedTemporaries[k];
        int expected = slotFree;
        if (!t.state.compare_exchange_strong(expected, slotFilling))
            continue;
        t.owner = getpid();
        t.folder = folder;
        std::memcpy(t.name, name.c_str(), name.size() + 1);
        t.state.store(slotListed, std::memory_order_release);
        return k;
    }
    return -1;
}

void unlistTemporary(int slot)
{
    if (slot >= 0)
        listedTemporaries[slot].state.store(slotFree, std::memory_order_release);
}

// Room left after the final name's stem for ".tmp-<pid>-<counter>-<random>".
constexpr size_t temporarySuffixRoom = 64;

// The start of the name every temporary of finalName has, whatever its suffix.
std::string temporaryStemOf(const std::string& finalName)
{
    return finalName.substr(0, NAME_MAX - temporarySuffixRoom) + ".tmp-";
}

// pid and counter keep temporaries of one process apart; the random part those of processes with
// the same pid (PID namespaces, other hosts sharing the folder).
std::string temporaryNameFor(const std::string& finalName)
{
    static std::atomic<unsigned long> counter{0};
    static const unsigned long long processRandom = [] {
        std::random_device device;
        return (static_cast<unsigned long long>(device()) << 32) ^ device();
    }();
    char suffix[temporarySuffixRoom];
    std::snprintf(suffix, sizeof(suffix), "%ld-%lu-%016llx", static_cast<long>(getpid()),
                  counter.fetch_add(1), processRandom);
    return temporaryStemOf(finalName) + suffix;
}

// When this program (or the library, loaded with it) started: temporaries last changed before
// then are not being written by this run.
const struct timespec programStart = [] {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}();

// File times come from the kernel's coarse clock, which lags CLOCK_REALTIME by up to a few
// milliseconds: a file this program wrote just after it started can look older than the start. Only
// files changed a whole second before the start count, which no writer of this run can have made.
bool changedBeforeProgramStart(const struct stat& st)
{
    return st.st_mtim.tv_sec < programStart.tv_sec - 1 ||
           (st.st_mtim.tv_sec == programStart.tv_sec - 1 && st.st_mtim.tv_nsec < programStart.tv_nsec);
}

// Whether the pid a temporary's name starts with is a live process here; a name without one
// counts as live, so that only our own kind of temporary is ever swept.
bool ownerMayBeAlive(const char* suffix)
{
    char* end = nullptr;
    const long pid = std::strtol(suffix, &end, 10);
    if (end == suffix || *end != '-' || pid <= 0)
        return true;
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Removes the temporaries of finalName that a writer ended by SIGKILL or a power cut left in the
// folder: last changed before this program started, and their writer gone.
void sweepStaleTemporaries(int folder, const std::string& finalName)
{
    const int listing = dup(folder);
    DIR* entries = listing >= 0 ? fdopendir(listing) : nullptr;
    if (!entries) {
        if (listing >= 0)
            close(listing);
        return;
    }
    const std::string stem = temporaryStemOf(finalName);
    while (const dirent* entry = readdir(entries)) {
        if (std::strncmp(entry->d_name, stem.c_str(), stem.size()) != 0)
            continue;
        struct stat st;
        if (fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            changedBeforeProgramStart(st) && !ownerMayBeAlive(entry->d_name + stem.size()))
            unlinkat(folder, entry->d_name, 0);
    }
    closedir(entries);
}

} // namespace

bool vxs_atomicFile::open(const std::string& finalPath)
{
    discard();
    std::string target = finalPath;
    struct stat existing;
    bool replacing = false;
    if (lstat(target.c_str(), &existing) == 0) {
        if (S_ISLNK(existing.st_mode)) {
            char* resolved = realpath(target.c_str(), nullptr);
            if (!resolved)
                return false;
            target = resolved;
            std::free(resolved);
            if (stat(target.c_str(), &existing) != 0)
                return false;
        }
        if (!S_ISREG(existing.st_mode)) {
            errno = S_ISDIR(existing.st_mode) ? EISDIR : EINVAL;
            return false;
        }
        replacing = true;
    } else if (errno != ENOENT) {
        return false;
    }

    const size_t slash = target.rfind('/');
    const std::string folderPath =
        slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    const std::string finalName = slash == std::string::npos ? target : target.substr(slash + 1);
    if (finalName.empty()) {
        errno = target.empty() ? ENOENT : EISDIR;
        return false;
    }
    const int folder = ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return false;

    sweepStaleTemporaries(folder, finalName);

    // Listed before it exists, so that no moment is left in which a signal would strand it.
    const std::string temporaryName = temporaryNameFor(finalName);
    const int slot = listTemporary(folder, temporaryName);
    const int fd =
        openat(folder, temporaryName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    FILE* file = fd >= 0 ? fdopen(fd, "w+b") : nullptr;
    if (!file) {
        const int error = errno;
        if (fd >= 0) {
            close(fd);
            unlinkat(folder, temporaryName.c_str(), 0);
        }
        unlistTemporary(slot);
        close(folder);
        errno = error;
        return false;
    }
    if (replacing) // best effort: the data matter more than the permission bits
        fchmod(fd, existing.st_mode & 07777);

    file_ = file;
    folder_ = folder;
    signalSlot_ = slot;
    temporaryName_ = temporaryName;
    finalName_ = finalName;
    temporaryPath_ = slash == std::string::npos ? temporaryName
                                                : target.substr(0, slash + 1) + temporaryName;
    return true;
}

bool vxs_atomicFile::commit()
{
    if (!file_) {
        errno = EBADF;
        return false;
    }
    bool ok = std::fflush(file_) == 0 && !std::ferror(file_) && fsync(fileno(file_)) == 0;
    int error = errno;
    if (std::fclose(file_) != 0 && ok) {
        ok = false;
        error = errno;
    }
    file_ = nullptr;
    if (ok && renameat(folder_, temporaryName_.c_str(), folder_, finalName_.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        discard();
        errno = error;
        return false;
    }
    // Makes the new name durable; a file system that cannot sync a folder still has the file.
    fsync(folder_);
    release();
    return true;
}

void vxs_atomicFile::discard()
{
    const int error = errno;
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    if (folder_ >= 0)
        unlinkat(folder_, temporaryName_.c_str(), 0);
    errno = error;
    release();
}

void vxs_atomicFile::release()
{
    const int error = errno;
    unlistTemporary(signalSlot_);
    signalSlot_ = -1;
    if (folder_ >= 0)
        close(folder_);
    folder_ = -1;
    temporaryName_.clear();
    finalName_.clear();
    temporaryPath_.clear();
    errno = error;
}
