// Fuzz target: arbitrary bytes as a TIFF volume, through the reader's checks of the description,
// the pages and their data, and the reading of every plane and of a box. A refusal is a
// tarvane::error; anything else escaping, a crash or a sanitizer report is a finding.
// Built for libFuzzer with TARVANE_FUZZ, and always with fuzz_standalone.cpp as a CTest program
// seeded with the files of fuzz_seeds_tiff/.
#include "backend/error.h"
#include "views/volumeFile.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace {

const std::string& scratchFile()
{
    static const std::string path = "/tmp/tarvane_tiff_fuzz_" + std::to_string(getpid()) + ".tif";
    return path;
}

// Keeps one input cheap: the reader would honour larger volumes, the fuzzer need not.
constexpr std::uint64_t maxValuesPerInput = std::uint64_t(1) << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FILE* f = std::fopen(scratchFile().c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    std::cout.setstate(std::ios::failbit);  // warnings of odd input are expected here
    try {
        tarvane::volumeReader reader(scratchFile());
        const tarvane::volumeInfo& info = reader.info();
        if (info.planeElements() * info.dims[2] <= maxValuesPerInput) {
            std::vector<float> values(info.planeElements() * info.dims[2]);
            reader.readPlanes(0, info.dims[2], values.data());
            const std::uint32_t lower[3] = {info.dims[0] / 2, info.dims[1] / 2, info.dims[2] - 1};
            const std::uint32_t upper[3] = {info.dims[0], info.dims[1], info.dims[2]};
            reader.readRegion(lower, upper, values.data());
        }
    } catch (const tarvane::error&) {
    }
    std::cout.clear();
    std::remove(scratchFile().c_str());
    return 0;
}
