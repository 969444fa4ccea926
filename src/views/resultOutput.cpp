#include "views/resultOutput.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>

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

// Bytes of result planes gathered per write.
constexpr std::uint64_t passBytes = std::uint64_t(64) << 20;

// Range of the corner frame of a volume of extents dims in index order, as the result's range is
// searched: bounds start at 1e32 and -1e32, an equal later value takes the bound.
void resultRange(const float* data, const std::uint32_t dims[3], const std::uint32_t frame[3], float& imin,
                 float& imax)
{
    imin = 1e32f;
    imax = -1e32f;
    for (std::uint64_t z = 0; z < frame[2]; ++z)
        for (std::uint64_t y = 0; y < frame[1]; ++y) {
            const float* row = data + dims[0] * (y + dims[1] * z);
            for (std::uint64_t x = 0; x < frame[0]; ++x) {
                if (row[x] <= imin)
                    imin = row[x];
                if (row[x] >= imax)
                    imax = row[x];
            }
        }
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
        resultRange(data, dims, dims, imin, imax);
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

    const std::string metadata = tarvane::linearScaling{scale, imin, imax}.text();
    metadata.copy(io.header.metadata, sizeof(io.header.metadata) - 1);
    return writeReported(io, stored);
}

void writeResultFrame(const std::string& path, tarvane::elementType type, const float* J, const std::uint32_t Jsize[3],
                      const std::uint32_t frame[3], const float voxelSize[3],
                      const std::function<void(std::uint32_t)>& afterPlanes)
{
    tarvane::volumeInfo layout;
    layout.format = tarvane::outputFormatOf(path);
    layout.type = type;
    for (int d = 0; d < 3; ++d) {
        layout.dims[d] = frame[d];
        layout.voxelSize[d] = voxelSize[d];
    }
    std::optional<tarvane::linearScaling> scaling;
    if (type == tarvane::elementType::uint16) {
        float imin, imax;
        resultRange(J, Jsize, frame, imin, imax);
        scaling = tarvane::linearScaling{resultUINT16scale, imin, imax};
    }
    tarvane::volumeWriter writer(path, layout, tarvane::defaultCompression(layout.format), scaling);

    // The frame's rows gathered a few planes at a time: no second copy of the whole volume.
    const std::uint64_t planeElements = layout.planeElements();
    const std::uint32_t planesPerPass = static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(passBytes / (planeElements * sizeof(float)), 1, frame[2]));
    const std::unique_ptr<float[]> planes =
        tarvane::allocateHostArray<float>(planeElements * planesPerPass, "planes of the result being written");
    for (std::uint32_t z0 = 0; z0 < frame[2]; z0 += planesPerPass) {
        const std::uint32_t count = std::min(planesPerPass, frame[2] - z0);
        float* next = planes.get();
        for (std::uint64_t z = z0; z < z0 + count; ++z)
            for (std::uint64_t y = 0; y < frame[1]; ++y) {
                std::memcpy(next, J + Jsize[0] * (y + Jsize[1] * z), frame[0] * sizeof(float));
                next += frame[0];
            }
        if (scaling) {
            float* values = planes.get();
            const tarvane::linearScaling sc = *scaling;
            gpu::parallelFor(planeElements * count, [=](std::uint64_t k) {
                values[k] = scaledUINT16(values[k], sc.Imin, sc.Imax, sc.scale);
            });
        }
        writer.writePlanes(planes.get(), count);
        if (afterPlanes)
            afterPlanes(count);
    }
    writer.finish();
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
