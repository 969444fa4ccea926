// Fuzz target: arbitrary bytes as a vxs file, through header parsing and region reading.
// Built for libFuzzer with TARVANE_FUZZ, and always with fuzz_standalone.cpp as a CTest program.

#include "vxs_imageIO.h"

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const std::string& scratchFile()
{
    static const std::string path = "/tmp/tarvane_vxs_fuzz_" + std::to_string(getpid()) + ".vxs";
    return path;
}

// Keeps one input cheap: the library would honour larger images, the fuzzer need not.
constexpr uint64_t maxBytesPerInput = uint64_t(8) << 20;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FILE* f = std::fopen(scratchFile().c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    std::cout.setstate(std::ios::failbit); // messages of refused input are expected here
    vxs_imageIO io(scratchFile());
    if (io.header.readHeader(io.filename) == 0 && io.header.blockSizeInBytes() <= maxBytesPerInput) {
        const uint32_t* dims = io.header.dims;
        vxs_ROI roi;
        std::vector<char> buffer;
        if (io.header.imageSizeInBytes() <= maxBytesPerInput) {
            roi.setFullImage(dims);
            buffer.resize(io.header.imageSizeInBytes());
            io.readImage(buffer.data(), roi, 2);
        }
        // One element at the far corner, and a region partly outside (refused).
        for (int d = 0; d < 5; d++)
            roi.lowerBound[d] = roi.upperBound[d] = dims[d] - 1;
        buffer.resize(io.header.bytesPerElement());
        io.readImage(buffer.data(), roi, 1);
        roi.upperBound[0] = dims[0];
        io.readImage(buffer.data(), roi, 1);
    }
    std::cout.clear();
    std::remove(scratchFile().c_str());
    return 0;
}
