// The bytes a fuzz target is given, as a file its reader opens by name; std::cout and std::cerr
// silenced while it lives (refusals and warnings of odd input are expected). Removed on destruction.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>

class fuzzInputFile {
public:
    fuzzInputFile(const char* extension, const std::uint8_t* data, std::size_t size)
        : path_("/tmp/tarvane_fuzz_" + std::to_string(getpid()) + extension)
    {
        if (FILE* f = std::fopen(path_.c_str(), "wb")) {
            written_ = std::fwrite(data, 1, size, f) == size;
            written_ = std::fclose(f) == 0 && written_;
        }
        std::cout.setstate(std::ios::failbit);
        std::cerr.setstate(std::ios::failbit);
    }
    ~fuzzInputFile()
    {
        std::cout.clear();
        std::cerr.clear();
        std::remove(path_.c_str());
    }
    fuzzInputFile(const fuzzInputFile&) = delete;
    fuzzInputFile& operator=(const fuzzInputFile&) = delete;

    // False when the bytes could not be stored (then there is nothing to read).
    bool written() const { return written_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    bool written_ = false;
};
