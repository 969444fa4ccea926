// Fuzz target: arbitrary bytes as a TIFF volume, through the reader's checks of the description,
// the pages and their data, and the reading of every plane and of a box. A refusal is a
// tarvane::error; anything else escaping, a crash or a sanitizer report is a finding.
// Built for libFuzzer with TARVANE_FUZZ, and always with fuzz_standalone.cpp as a CTest program
// seeded with the files of fuzz_seeds_tiff/.
#include "backend/error.h"
#include "fuzzInputFile.h"
#include "views/volumeFile.h"

#include <cstdint>
#include <vector>

namespace {

// Keeps one input cheap: the reader would honour larger volumes, the fuzzer need not.
constexpr std::uint64_t maxValuesPerInput = std::uint64_t(1) << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const fuzzInputFile input(".tif", data, size);
    if (!input.written())
        return 0;
    try {
        tarvane::volumeReader reader(input.path());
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
    return 0;
}
