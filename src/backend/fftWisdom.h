// FFTW wisdom (the plans measured on this machine) kept between runs in one file per user and
// machine: $XDG_CACHE_HOME/tarvane/ (an absolute XDG_CACHE_HOME), else $HOME/.cache/tarvane/, named
// after the host name, a hash of the CPU model and the FFTW version, since measurements from other
// hardware or another FFTW build mean nothing here.
//
// A session holds the file's lock (flock on "<file>.lock") from loading to saving, so processes
// that plan at once take turns and the later ones find what the first measured; a process that has
// to wait prints one line saying so. Only a regular file is read or replaced: anything else at the
// path (a FIFO, a device) is left alone after a warning, and plans are then measured in every run. The file is
// replaced atomically (a temporary renamed over it), so readers never see half of one. A file that
// FFTW cannot import is never half trusted: FFTW keeps none of it, one "WARNING: " line says so,
// and the next save replaces it. A cache folder that cannot be used costs only the keeping: plans
// are then measured in every run, after a warning.
//
// Runs read the file without its lock (readers never see half of one) and measure only at their
// end, under the lock, what it still lacks.
//
// FFTW's planner is process-wide state: open sessions only under the planner's lock.
#pragma once

#include <string>

class fftWisdomSession {
public:
    // Takes the lock (waiting for another process that holds it) and adds the file's wisdom to
    // FFTW's planner.
    fftWisdomSession();
    // Releases the lock.
    ~fftWisdomSession();
    fftWisdomSession(const fftWisdomSession&) = delete;
    fftWisdomSession& operator=(const fftWisdomSession&) = delete;

    // Writes all of the planner's wisdom over the file.
    void save();

    // Adds the file's wisdom to FFTW's planner without taking the lock.
    static void importFile();

    // The file of this user and machine.
    static std::string filePath();

private:
    std::string path;
    int lockFile = -1;  // the lock file's descriptor; -1 when the folder cannot be used
};
