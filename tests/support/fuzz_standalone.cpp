// Driver for a fuzz target without a fuzzing engine: runs given files, then random mutations of
// seed files, from a fixed seed so that a CTest run is repeatable.
//   fuzz_standalone [--iterations N] [--seed S] [--seeds DIR] [--write-seeds DIR] [file ...]
// --seeds takes every file of DIR as a seed (the TIFF and parameter-file targets keep theirs in the
// source tree); without it the seeds are small valid vxs files made by the vxs writer.
// --write-seeds stores the built vxs seeds in DIR (a starting corpus for libFuzzer) and stops.

#include "vxs_imageIO.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Bytes = std::vector<uint8_t>;

Bytes readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The files of folder, in name order so that a run is repeatable.
std::vector<Bytes> seedsIn(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.is_regular_file())
            names.push_back(entry.path().string());
    std::sort(names.begin(), names.end());
    std::vector<Bytes> seeds;
    for (const std::string& name : names)
        seeds.push_back(readBytes(name));
    return seeds;
}

// Small valid files of every codec and a few element sizes, made by the writer itself.
std::vector<Bytes> makeSeeds()
{
    std::vector<Bytes> seeds;
    const std::string path = "/tmp/tarvane_vxs_seed_" + std::to_string(getpid()) + ".vxs";
    const struct {
        int code, dataType;
        uint32_t dims[5], block[5];
    } shapes[] = {{0, 1, {9, 7, 5, 1, 1}, {4, 4, 2, 1, 1}},
                  {1, 0, {12, 5, 3, 2, 1}, {8, 4, 2, 1, 1}},
                  {2, 8, {6, 6, 4, 1, 2}, {4, 4, 4, 1, 1}},
                  {1, 9, {5, 3, 2, 1, 1}, {5, 3, 2, 1, 1}}};
    for (const auto& s : shapes) {
        vxs_imageIO io(path);
        io.header.setFields(s.dims, s.dataType, nullptr, s.block, s.code, nullptr, 2);
        std::vector<uint8_t> img(io.header.imageSizeInBytes());
        for (size_t i = 0; i < img.size(); i++)
            img[i] = uint8_t(i * 7 / 5);
        if (io.writeImage(img.data(), 2) != 0)
            continue;
        std::ifstream in(path, std::ios::binary);
        seeds.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    std::remove(path.c_str());
    return seeds;
}

void mutate(Bytes& b, std::mt19937_64& rng)
{
    auto pick = [&](uint64_t n) { return n == 0 ? 0 : uint64_t(rng() % n); };
    static const uint32_t interesting[] = {0, 1, 2, 0x7F, 0xFF, 0x8000, 0xFFFF, 0x7FFFFFFF,
                                           0x80000000u, 0xFFFFFFFFu};
    const int edits = 1 + int(pick(4));
    for (int e = 0; e < edits; e++) {
        switch (pick(6)) {
        case 0: // flip bits
            if (!b.empty())
                b[pick(b.size())] ^= uint8_t(1u << pick(8));
            break;
        case 1: // random byte, biased to the fixed header
            if (!b.empty())
                b[pick(std::min<uint64_t>(b.size(), pick(2) ? 43 : b.size()))] = uint8_t(rng());
            break;
        case 2: { // interesting 32-bit value at a vxs field position (extents, block extents), or
                  // anywhere 2-byte aligned (TIFF tag values and offsets)
            static const size_t fields[] = {1, 5, 9, 13, 17, 299, 303, 307, 311, 315};
            const size_t at = pick(2) ? fields[pick(10)] : 2 * pick(b.size() / 2);
            const uint32_t v = interesting[pick(10)];
            if (b.size() >= at + 4)
                std::memcpy(&b[at], &v, 4);
            break;
        }
        case 3: // truncate
            b.resize(pick(b.size() + 1));
            break;
        case 4: { // 64-bit offset table entry
            const size_t at = 319 + 8 * pick(8);
            const uint64_t v = pick(2) ? rng() : pick(4096);
            if (b.size() >= at + 8)
                std::memcpy(&b[at], &v, 8);
            break;
        }
        default: // insert random bytes
            b.insert(b.begin() + long(pick(b.size() + 1)), size_t(1 + pick(64)), uint8_t(rng()));
            break;
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    uint64_t iterations = 2000, seed = 1;
    std::vector<std::string> files;
    std::string seedDir, seedsFrom;
    for (int a = 1; a < argc; a++) {
        const std::string arg = argv[a];
        if (arg == "--iterations" && a + 1 < argc)
            iterations = std::strtoull(argv[++a], nullptr, 10);
        else if (arg == "--write-seeds" && a + 1 < argc)
            seedDir = argv[++a];
        else if (arg == "--seeds" && a + 1 < argc)
            seedsFrom = argv[++a];
        else if (arg == "--seed" && a + 1 < argc)
            seed = std::strtoull(argv[++a], nullptr, 10);
        else
            files.push_back(arg);
    }
    for (const std::string& f : files) {
        const Bytes b = readBytes(f);
        LLVMFuzzerTestOneInput(b.data(), b.size());
    }

    const std::vector<Bytes> seeds = seedsFrom.empty() ? makeSeeds() : seedsIn(seedsFrom);
    if (seeds.empty() || (seedsFrom.empty() && seeds.size() != 4)) {
        std::cerr << "could not build the seed files" << std::endl;
        return 1;
    }
    if (!seedDir.empty()) {
        for (size_t k = 0; k < seeds.size(); k++) {
            std::ofstream out(seedDir + "/seed" + std::to_string(k) + ".vxs", std::ios::binary);
            out.write(reinterpret_cast<const char*>(seeds[k].data()), std::streamsize(seeds[k].size()));
        }
        return 0;
    }
    std::mt19937_64 rng(seed);
    const auto t0 = std::chrono::steady_clock::now();
    for (const Bytes& s : seeds)
        LLVMFuzzerTestOneInput(s.data(), s.size());
    for (uint64_t it = 0; it < iterations; it++) {
        Bytes b = seeds[it % seeds.size()];
        mutate(b, rng);
        LLVMFuzzerTestOneInput(b.data(), b.size());
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::cerr << "ran " << iterations << " mutated inputs from seed " << seed << " in " << s
              << " s without a fault" << std::endl;
    return 0;
}
