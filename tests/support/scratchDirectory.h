// A private directory per test, removed afterwards, for parameter files.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

class scratchDirectory {
public:
    scratchDirectory()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarvane_config_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            ADD_FAILURE() << "cannot create a scratch directory";
        path_ = pattern;
    }
    ~scratchDirectory()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    scratchDirectory(const scratchDirectory&) = delete;
    scratchDirectory& operator=(const scratchDirectory&) = delete;

    const std::string& path() const { return path_; }

    // Writes `text` to the file `name` inside the directory; returns its path.
    std::string write(const std::string& name, const std::string& text) const
    {
        const std::string file = path_ + "/" + name;
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }

private:
    std::string path_;
};
