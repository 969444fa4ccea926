// Fuzz target: arbitrary bytes as a parameter file, through the whole reader (XML, names, numbers,
// matrices, paths). A refusal is a status or a tarvane::error; anything else escaping, a crash or a
// sanitizer report is a finding. Built for libFuzzer with TARVANE_FUZZ, and always with
// fuzz_standalone.cpp as a CTest program seeded with the files of fuzz_seeds_parameters/.
#include "backend/error.h"
#include "plan/runParameters.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>

namespace {

const std::string& scratchFile()
{
    static const std::string path = "/tmp/tarvane_parameter_fuzz_" + std::to_string(getpid()) + ".xml";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FILE* f = std::fopen(scratchFile().c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    std::cout.setstate(std::ios::failbit);  // refusals and warnings of odd input are expected here
    try {
        runParameters p;
        readParameterFile(scratchFile(), p);
    } catch (const tarvane::error&) {
    }
    std::cout.clear();
    std::remove(scratchFile().c_str());
    return 0;
}
