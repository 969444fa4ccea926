// Fuzz target: arbitrary bytes as a parameter file, through the whole reader (XML, names, numbers,
// matrices, paths). A refusal is a tarvane::error; anything else escaping, a crash or a
// sanitizer report is a finding. Built for libFuzzer with TARVANE_FUZZ, and always with
// fuzz_standalone.cpp as a CTest program seeded with the files of fuzz_seeds_parameters/.
#include "backend/error.h"
#include "fuzzInputFile.h"
#include "plan/runParameters.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const fuzzInputFile input(".xml", data, size);
    if (!input.written())
        return 0;
    try {
        runParameters p;
        readParameterFile(input.path(), p);
    } catch (const tarvane::error&) {
    }
    return 0;
}
