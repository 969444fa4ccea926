#include "views/resultOutput.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>

#include "backend/error.h"
#include "backend/gpuRuntime.h"
#include "vxs_imageIO.h"

namespace {

// Header of a bzip2-compressed volume of the given element code.
void setVolumeHeader(vxs_imageIO& io, const std::uint32_t dims[3], int dataType)
{
    const std::uint32_t dims5[5] = {dims[0], dims[1], dims[2], 1, 1};
    io.header.setFields(dims5, dataType, nullptr, nullptr, 1, nullptr, 2);
}

// Prints (without an end of line) what a failed write of the block writer means.
int reportWrite(int status)
{
    if (status == 2)
        std::cout << "Error during BZIP compression of one of the blocks" << std::flush;
    else if (status == 5)
        std::cout << "Error generating the output file in the specified location" << std::flush;
    else if (status > 0)
        std::cout << "Error writing the image" << std::flush;
    return status;
}

// Maps a value to 0 ... scale over [imin, imax]; a quotient that is not a number (all values
// equal, or a NaN input) stores 0.
std::uint16_t scaledUINT16(float v, float imin, float imax, float scale)
{
    const float q = ((v - imin) * scale) / (imax - imin);
    if (!(q > -9.2e18f && q < 9.2e18f))
        return 0;
    return static_cast<std::uint16_t>(static_cast<std::int64_t>(q) & 0xFFFF);
}

// The bounds writeVolumeUINT16 scales from, gathered over the values in order.
struct uint16Bounds {
    uint16Range range;
    float imin, imax;

    explicit uint16Bounds(uint16Range range) : range(range)
    {
        imin = range == uint16Range::fromResult ? 1e32f : std::numeric_limits<float>::max();
        imax = -imin;
    }

    void add(const float* data, std::uint64_t n)
    {
        if (range == uint16Range::fromResult) {
            for (std::uint64_t k = 0; k < n; ++k) {
                if (data[k] <= imin)
                    imin = data[k];
                if (data[k] >= imax)
                    imax = data[k];
            }
        } else {
            for (std::uint64_t k = 0; k < n; ++k) {
                imax = std::fmax(imax, data[k]);
                imin = std::fmin(imin, data[k]);
            }
        }
    }
};

}  // namespace

int writeVolumeUINT16(const std::string& filename, const float* data, const std::uint32_t dims[3], float scale,
                      uint16Range range)
{
    const std::uint64_t plane = std::uint64_t(dims[0]) * dims[1];
    return writeVolumeUINT16(
        filename,
        [=](std::uint32_t z0, std::uint32_t z1, float* out) {
            std::memcpy(out, data + z0 * plane, (z1 - z0) * plane * sizeof(float));
        },
        dims, scale, range);
}

int writeVolumeUINT16(const std::string& filename, const planeSource& planes, const std::uint32_t dims[3], float scale,
                      uint16Range range)
{
    vxs_imageIO io(filename);
    setVolumeHeader(io, dims, 1);
    // One row of blocks at a time in both passes.
    const std::uint32_t rowPlanes = std::max(1u, std::min(io.header.blockSize[2], dims[2]));
    const std::uint64_t plane = std::uint64_t(dims[0]) * dims[1];
    const std::unique_ptr<float[]> values =
        tarvane::allocateHostArray<float>(plane * rowPlanes, "planes of a volume being written");
    const std::unique_ptr<std::uint16_t[]> stored =
        tarvane::allocateHostArray<std::uint16_t>(plane * rowPlanes, "16-bit planes of a volume being written");

    uint16Bounds bounds(range);
    for (std::uint32_t z = 0; z < dims[2]; z += rowPlanes) {
        const std::uint32_t z1 = std::min(dims[2], z + rowPlanes);
        planes(z, z1, values.get());
        bounds.add(values.get(), (z1 - z) * plane);
    }
    const float imin = bounds.imin, imax = bounds.imax;
    std::snprintf(io.header.metadata, sizeof(io.header.metadata), "scale=%.8f;Imin=%.8f;Imax=%.8f",
                  static_cast<double>(scale), static_cast<double>(imin), static_cast<double>(imax));

    if (const int status = io.beginImageRows(-1); status != 0)
        return reportWrite(status);
    for (std::uint32_t z = 0, n = io.imageRowPlanes(); n > 0; z += n, n = io.imageRowPlanes()) {
        planes(z, z + n, values.get());
        const float* v = values.get();
        std::uint16_t* s = stored.get();
        gpu::parallelFor(n * plane, [=](std::uint64_t k) { s[k] = scaledUINT16(v[k], imin, imax, scale); });
        if (const int status = io.writeImageRow(s); status != 0)
            return reportWrite(status);
    }
    return reportWrite(io.finishImageRows());
}

int writeVolumeFloat32(const std::string& filename, const float* data, const std::uint32_t dims[3])
{
    vxs_imageIO io(filename);
    setVolumeHeader(io, dims, 8);
    return reportWrite(io.writeImage(data, -1));
}

int writeDeconvolutionResultRaw(const std::string& filename, const float* J, const std::uint32_t Jsize[3])
{
    FILE* fid = std::fopen(filename.c_str(), "wb");
    if (fid == nullptr) {
        std::printf("Error opening file %s to save raw image data\n", filename.c_str());
        std::fflush(stdout);
        return 2;
    }
    const std::size_t n = std::size_t(Jsize[0]) * Jsize[1] * Jsize[2];
    // A short write (full disk, quota, I/O error) must not pass as a written result.
    bool written = n == 0 || (J != nullptr && std::fwrite(J, sizeof(float), n, fid) == n);
    if (std::fclose(fid) != 0)
        written = false;
    if (!written) {
        std::printf("Error writing raw image data to file %s\n", filename.c_str());
        std::fflush(stdout);
        return 2;
    }

    const std::string headerName = filename + ".txt";
    FILE* header = std::fopen(headerName.c_str(), "w");
    if (header == nullptr) {
        std::printf("Error opening file %s to save header\n", headerName.c_str());
        std::fflush(stdout);
        return 2;
    }
    std::fprintf(header, "%d %d %d \n", static_cast<int>(Jsize[0]), static_cast<int>(Jsize[1]),
                 static_cast<int>(Jsize[2]));
    std::fprintf(header, "single\n");
    if (std::fclose(header) != 0) {
        std::printf("Error writing header file %s\n", headerName.c_str());
        std::fflush(stdout);
        return 2;
    }
    return 0;
}
