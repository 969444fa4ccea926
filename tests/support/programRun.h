// Runs a built program as a child process and collects its exit status and output, for tests of
// the command-line programs.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

struct programRun {
    int status = -1;  // exit status; -1 when the program did not exit normally
    std::string out;
    std::string err;
};

inline std::string readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// How many times part occurs in text (a program's output), overlaps counted.
inline std::size_t countOccurrences(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Runs `program` with `args` in the working directory `dir`; standard output and error are kept in
// files of that directory. An addressSpaceLimit above 0 limits the program's address space to that
// many bytes (or to the hard limit already in force, when that is lower).
inline programRun runProgram(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                             std::uint64_t addressSpaceLimit = 0)
{
    const std::string outPath = dir + "/stdout.txt";
    const std::string errPath = dir + "/stderr.txt";
    std::vector<std::string> copies(args);
    std::string path = program;
    std::vector<char*> argv{path.data()};
    for (std::string& a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(dir.c_str()) != 0)
            _exit(127);
        if (addressSpaceLimit > 0) {
            rlimit limit{};
            if (getrlimit(RLIMIT_AS, &limit) != 0)
                _exit(127);
            limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || addressSpaceLimit < limit.rlim_max ? addressSpaceLimit
                                                                                                   : limit.rlim_max;
            if (setrlimit(RLIMIT_AS, &limit) != 0)
                _exit(127);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    programRun r;
    int wstatus = 0;
    if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus))
        r.status = WEXITSTATUS(wstatus);
    r.out = readWholeFile(outPath);
    r.err = readWholeFile(errPath);
    return r;
}
