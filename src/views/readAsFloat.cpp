/*
 * Reads a region of a volume file as floats: 4-byte elements land directly in the caller's array,
 * narrower ones pass through a temporary host array and are widened in parallel.
 */
#include "views/readAsFloat.h"

#include <memory>
#include <string>

#include "backend/error.h"
#include "backend/gpuRuntime.h"

bool readableAsFloat(const vxs_image_header& header)
{
    const std::uint64_t b = header.bytesPerElement();
    return b == sizeof(float) || (b < sizeof(float) && (header.dataType == 0 || header.dataType == 1));
}

int readRegionAsFloat(vxs_imageIO& io, const vxs_ROI& roi, float* out)
{
    const std::uint64_t b = io.header.bytesPerElement();
    if (b == sizeof(float))
        return io.readImage(out, roi, -1);
    const std::uint64_t n = roi.numberOfElements();
    const std::unique_ptr<unsigned char[]> stored =
        tarvane::allocateHostArray<unsigned char>(b * n, ("elements read from " + io.filename).c_str());
    const int status = io.readImage(stored.get(), roi, -1);
    // On a positive status out has not been touched, because the narrow elements are still in the
    // temporary array.
    if (status > 0)
        return status;
    const unsigned char* bytes = stored.get();
    if (io.header.dataType == 0) {
        gpu::parallelFor(n, [=](std::uint64_t k) { out[k] = static_cast<float>(bytes[k]); });
    } else {
        // Stored little-endian, like every multi-byte value of the format.
        gpu::parallelFor(n, [=](std::uint64_t k) {
            // Low byte first: bytes 0x34, 0x12 give 0x1234 = 4660 on a host of either byte order.
            out[k] = static_cast<float>(
                static_cast<std::uint16_t>(bytes[2 * k] | (static_cast<std::uint16_t>(bytes[2 * k + 1]) << 8)));
        });
    }
    return 0;
}
