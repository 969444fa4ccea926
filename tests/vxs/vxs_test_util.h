#pragma once
// Small helpers shared by the vxs suites: a scratch directory, whole-file access, test images and
// a reference region extraction by direct indexing.

#include "vxs_ROI.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace vxstest {

using Bytes = std::vector<unsigned char>;

// A directory of its own for each test, removed afterwards.
class ScratchDir {
public:
    ScratchDir()
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        for (char& ch : name)
            if (ch == '/')
                ch = '_';
        dir_ = std::filesystem::temp_directory_path() /
               ("tarvane_vxs_" + std::to_string(getpid()) + "_" + name);
        std::filesystem::create_directories(dir_);
    }
    ~ScratchDir() { std::filesystem::remove_all(dir_); }
    std::string path(const std::string& file) const { return (dir_ / file).string(); }

private:
    std::filesystem::path dir_;
};

// Names of the writers' temporaries ("<name>.tmp-<pid>-<n>") in a folder.
inline std::vector<std::string> temporariesIn(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".tmp-") != std::string::npos)
            names.push_back(name);
    }
    return names;
}

inline Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline uint64_t elementCount(const uint32_t dims[5])
{
    uint64_t n = 1;
    for (int d = 0; d < 5; d++)
        n *= dims[d];
    return n;
}

// Smooth structure plus a little noise, stored in elements of bpe bytes.
inline Bytes smoothImage(const uint32_t dims[5], int bpe, unsigned seed = 7)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> noise(0, 3);
    const uint64_t n = elementCount(dims);
    Bytes img(n * bpe);
    for (uint64_t i = 0; i < n; i++) {
        uint64_t r = i;
        const double x = double(r % dims[0]);
        r /= dims[0];
        const double y = double(r % dims[1]);
        r /= dims[1];
        const double z = double(r % dims[2]);
        r /= dims[2];
        const uint64_t v = uint64_t(200 + 150 * std::sin(x / 7.0) * std::cos(y / 5.0) +
                                    30 * z + 11 * double(r) + noise(rng));
        for (int b = 0; b < bpe; b++)
            img[i * bpe + b] = (unsigned char)(v >> (8 * b));
    }
    return img;
}

inline Bytes randomBytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& v : b)
        v = (unsigned char)rng();
    return b;
}

// The region's elements picked one by one from the full image: the reader's reference.
inline Bytes extractRegion(const Bytes& img, const uint32_t dims[5], int bpe, const vxs_ROI& roi)
{
    Bytes out;
    for (uint64_t t = roi.lowerBound[4]; t <= roi.upperBound[4]; t++)
        for (uint64_t c = roi.lowerBound[3]; c <= roi.upperBound[3]; c++)
            for (uint64_t z = roi.lowerBound[2]; z <= roi.upperBound[2]; z++)
                for (uint64_t y = roi.lowerBound[1]; y <= roi.upperBound[1]; y++)
                    for (uint64_t x = roi.lowerBound[0]; x <= roi.upperBound[0]; x++) {
                        const uint64_t i =
                            x + dims[0] * (y + dims[1] * (z + dims[2] * (c + dims[3] * t)));
                        out.insert(out.end(), img.begin() + i * bpe, img.begin() + (i + 1) * bpe);
                    }
    return out;
}

// Runs body in a forked child whose standard output goes to outputPath, and returns the child's
// pid. The child leaves with _exit(body()), so nothing of the test process runs twice.
inline pid_t startChild(const std::function<int()>& body, const std::string& outputPath = "/dev/null")
{
    std::cout.flush();
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, STDOUT_FILENO);
        const int code = body();
        std::cout.flush();
        std::fflush(stdout);
        _exit(code);
    }
    return pid;
}

// The exit code of body run in a child (see startChild), or -1 when the child did not exit.
inline int exitCodeOfChild(const std::function<int()>& body, const std::string& outputPath = "/dev/null")
{
    const pid_t pid = startChild(body, outputPath);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Lets the calling process map only margin more bytes from now on: allocations and thread
// stacks beyond that fail as they would on a machine out of memory.
inline void limitAddressSpace(uint64_t margin)
{
    uint64_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t limit = rlim_t(pages * uint64_t(sysconf(_SC_PAGESIZE)) + margin);
    const rlimit r{limit, limit};
    setrlimit(RLIMIT_AS, &r);
}

inline uint64_t loadU64(const Bytes& b, size_t at)
{
    uint64_t v = 0;
    for (int k = 7; k >= 0; k--)
        v = v << 8 | b[at + k];
    return v;
}

inline void storeU64(Bytes& b, size_t at, uint64_t v)
{
    for (int k = 0; k < 8; k++)
        b[at + k] = (unsigned char)(v >> (8 * k));
}

inline void storeU32(Bytes& b, size_t at, uint32_t v)
{
    for (int k = 0; k < 4; k++)
        b[at + k] = (unsigned char)(v >> (8 * k));
}

} // namespace vxstest
