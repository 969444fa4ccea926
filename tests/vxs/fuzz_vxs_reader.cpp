// Fuzz target: arbitrary bytes as a vxs file, through header parsing and region reading.
// Built for libFuzzer with TARVANE_FUZZ, and always with fuzz_standalone.cpp as a CTest program.

#include "fuzzInputFile.h"
#include "vxs_imageIO.h"

#include <cstdint>
#include <vector>

namespace {

// Keeps one input cheap: the library would honour larger images, the fuzzer need not.
constexpr uint64_t maxBytesPerInput = uint64_t(8) << 20;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fuzzInputFile input(".vxs", data, size);
    if (!input.written())
        return 0;
    vxs_imageIO io(input.path());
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
    return 0;
}
