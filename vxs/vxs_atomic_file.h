#pragma once
// An output file that appears whole or not at all.
//
// The data go to a temporary file beside the final name, "<name>.tmp-<pid>-<n>-<random>", through
// an ordinary FILE* (write, seek and read back freely; or through its descriptor). commit() flushes and syncs it, closes it and renames it
// over the final name, so a previous file under that name stays untouched until that instant and
// readers never see a half-written one. A temporary that is not committed is removed: by
// discard(), by the destructor, after a failed commit(), and when the process is ended by SIGINT,
// SIGTERM or SIGHUP (handlers for those are installed on first use where the signal still has its
// default action; a program's own handlers are left alone). SIGKILL or a power cut cannot clean
// up: a stale "*.tmp-*" may then remain beside an intact final file, until the next open() of that
// final name removes the temporaries of it that were last changed before the program started and
// whose writer's pid is not a live process.
//
//   vxs_atomicFile out;
//   if (!out.open(name)) { report errno; return; }
//   write through out.file() ...
//   if (!out.commit()) { report errno; return; }   // the previous file is still there

#include <cstdio>
#include <string>

class vxs_atomicFile {
public:
    vxs_atomicFile() = default;
    ~vxs_atomicFile() { discard(); }
    vxs_atomicFile(const vxs_atomicFile&) = delete;
    vxs_atomicFile& operator=(const vxs_atomicFile&) = delete;

    // Creates the temporary for finalPath, open for binary writing. False, with errno set, when it
    // cannot be created (missing or read-only folder, name too long, ...) or when finalPath is
    // something other than a regular file: a device, pipe or folder is never replaced. A symbolic
    // link is followed: its target is replaced and the link kept. A replaced file's permission
    // bits carry over to the new one. Discards a temporary still open from an earlier call.
    bool open(const std::string& finalPath);

    // The open temporary, or null when none is open.
    FILE* file() const { return file_; }

    // Flushes, syncs and closes the temporary and renames it over the final name. False, with
    // errno set, when any step fails; the temporary is then removed and the previous file kept.
    bool commit();

    // Closes and removes the temporary, if any; the previous file stays.
    void discard();

    // The temporary's path while one is open, for messages.
    const std::string& temporaryPath() const { return temporaryPath_; }

private:
    FILE* file_ = nullptr;
    int folder_ = -1;     // the folder of both names, for creating, renaming and removing in it
    int signalSlot_ = -1; // entry in the table the signal handlers clean up, -1 when not listed
    std::string temporaryName_, finalName_, temporaryPath_;

    void release();
};
