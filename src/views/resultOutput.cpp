#include "views/resultOutput.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>

#include "backend/error.h"
#include "backend/gpuRuntime.h"
#include "vxs_atomic_file.h"
#include "vxs_imageIO.h"

namespace {

// Header of a bzip2-compressed volume of the given element code.
void setVolumeHeader(vxs_imageIO& io, const std::uint32_t dims[3], int dataType)
{
    const std::uint32_t dims5[5] = {dims[0], dims[1], dims[2], 1, 1};
    io.header.setFields(dims5, dataType, nullptr, nullptr, 1, nullptr, 2);
}

// Writes the image and prints (without an end of line) what failed.
int writeReported(vxs_imageIO& io, const void* data)
{
    const int status = io.writeImage(data, -1);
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

}  // namespace

int writeVolumeUINT16(const std::string& filename, const float* data, const std::uint32_t dims[3], float scale,
                      uint16Range range)
{
    vxs_imageIO io(filename);
    setVolumeHeader(io, dims, 1);
    const std::uint64_t n = std::uint64_t(dims[0]) * dims[1] * dims[2];

    float imin, imax;
    if (range == uint16Range::fromResult) {
        imin = 1e32f;
        imax = -1e32f;
        for (std::uint64_t k = 0; k < n; ++k) {
            if (data[k] <= imin)
                imin = data[k];
            if (data[k] >= imax)
                imax = data[k];
        }
    } else {
        imin = std::numeric_limits<float>::max();
        imax = -imin;
        for (std::uint64_t k = 0; k < n; ++k) {
            imax = std::fmax(imax, data[k]);
            imin = std::fmin(imin, data[k]);
        }
    }
    const std::unique_ptr<std::uint16_t[]> out = tarvane::allocateHostArray<std::uint16_t>(n, "16-bit copy of a volume");
    std::uint16_t* stored = out.get();
    gpu::parallelFor(n, [=](std::uint64_t k) { stored[k] = scaledUINT16(data[k], imin, imax, scale); });

    std::snprintf(io.header.metadata, sizeof(io.header.metadata), "scale=%.8f;Imin=%.8f;Imax=%.8f",
                  static_cast<double>(scale), static_cast<double>(imin), static_cast<double>(imax));
    return writeReported(io, stored);
}

int writeVolumeFloat32(const std::string& filename, const float* data, const std::uint32_t dims[3])
{
    vxs_imageIO io(filename);
    setVolumeHeader(io, dims, 8);
    return writeReported(io, data);
}

namespace {

// Prints the line and gives the raw writer's failure status.
int rawOutputFailed(const std::string& line)
{
    std::cout << line << std::endl;
    return 2;
}

}  // namespace

int writeDeconvolutionResultRaw(const std::string& filename, const float* J, const std::uint32_t Jsize[3])
{
    // Both files are complete under temporary names before either replaces a previous one: a
    // failure or a signal leaves the previous result and header as they were.
    vxs_atomicFile data;
    if (!data.open(filename))
        return rawOutputFailed("Error opening file " + filename + " to save raw image data");
    const std::size_t n = std::size_t(Jsize[0]) * Jsize[1] * Jsize[2];
    // A short write (full disk, quota, I/O error) must not pass as a written result.
    if (!(n == 0 || (J != nullptr && std::fwrite(J, sizeof(float), n, data.file()) == n)))
        return rawOutputFailed("Error writing raw image data to file " + filename);

    const std::string headerName = filename + ".txt";
    vxs_atomicFile header;
    if (!header.open(headerName))
        return rawOutputFailed("Error opening file " + headerName + " to save header");
    if (std::fprintf(header.file(), "%d %d %d \nsingle\n", static_cast<int>(Jsize[0]), static_cast<int>(Jsize[1]),
                     static_cast<int>(Jsize[2])) < 0)
        return rawOutputFailed("Error writing header file " + headerName);

    if (!data.commit())
        return rawOutputFailed("Error writing raw image data to file " + filename);
    if (!header.commit())
        return rawOutputFailed("Error writing header file " + headerName);
    return 0;
}
