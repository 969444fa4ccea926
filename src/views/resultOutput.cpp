/*
 * Writes volumes as 16-bit or float block files, as result frames in the format the path selects,
 * or as raw floats with a text header. The 16-bit paths ask their planeSource for the planes
 * twice: the first pass gathers the bounds, the second scales with them, so a source must deliver
 * the same values both times. The bounds are handed over before the first stored plane, which
 * rules out a single pass. Plane sources are read a few planes at a time into a reused buffer.
 */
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
#include "views/volumeFileFormats.h"
#include "vxs_atomic_file.h"
#include "vxs_imageIO.h"

namespace {

// Header of a bzip2-compressed volume of the given element code.
void setVolumeHeader(vxs_imageIO& io, const std::uint32_t dims[3], int dataType)
{
    const std::uint32_t dims5[5] = {dims[0], dims[1], dims[2], 1, 1};
    io.header.setFields(dims5, dataType, nullptr, nullptr, 1, nullptr, 2);
}

// A failed write of the block writer (its code, which is the exit status) as an error naming the
// file, what the code means and the writer's own reasons.
void refuseWrite(const std::string& filename, int code, const tarvane::vxsFailureLines& failures)
{
    if (code == 0)
        return;
    const char* what = code == 2   ? "Error during BZIP compression of one of the blocks"
                       : code == 5 ? "Error generating the output file in the specified location"
                                   : "Error writing the image";
    tarvane::fail(static_cast<tarvane::status>(code), "ERROR: writing ", filename, ": ", what,
                  failures.reasons("").empty() ? "" : " (" + failures.reasons("") + ")");
}

// Maps a value to 0 ... scale over [imin, imax]; a quotient that is not a number (all values
// equal, or a NaN input) stores 0.
std::uint16_t scaledUINT16(float v, float imin, float imax, float scale)
{
    // With imin 10, imax 20 and scale 1000, a value of 15 gives 5 * 1000 / 10 = 500.
    const float q = ((v - imin) * scale) / (imax - imin);
    // Written as a negated range test because comparisons with NaN are false, so NaN and
    // infinities end here too. The limits lie just inside the 64-bit integer range, outside which
    // the conversion below would be undefined.
    if (!(q > -9.2e18f && q < 9.2e18f))
        return 0;
    // Truncates toward zero and keeps the low 16 bits: 500.9 stores 500, 70000 stores 70000 -
    // 65536 = 4464.
    return static_cast<std::uint16_t>(static_cast<std::int64_t>(q) & 0xFFFF);
}

// The bounds writeVolumeUINT16 scales from, gathered over the values in order.
struct uint16Bounds {
    uint16Range range;
    float imin, imax;

    explicit uint16Bounds(uint16Range range) : range(range)
    {
        // The bounds start crossed, so a first value of 5 becomes both minimum and maximum. The
        // two ranges differ in how far out they start.
        imin = range == uint16Range::fromResult ? 1e32f : std::numeric_limits<float>::max();
        imax = -imin;
    }

    // Accumulates over calls, so a volume may arrive in pieces. NaN values leave the bounds alone
    // in both branches: the comparisons are false for them, and fmax and fmin return the other
    // operand.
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

// The returned source keeps only the pointer, so data must outlive it. It delivers planes z0 up to
// but not including z1: with 4 x 3 planes, z0 = 2 starts at element 24.
planeSource planesOf(const float* data, const std::uint32_t dims[3])
{
    const std::uint64_t plane = std::uint64_t(dims[0]) * dims[1];
    return [=](std::uint32_t z0, std::uint32_t z1, float* out) {
        std::memcpy(out, data + z0 * plane, (z1 - z0) * plane * sizeof(float));
    };
}

void writeVolumeUINT16(const std::string& filename, const float* data, const std::uint32_t dims[3], float scale,
                       uint16Range range)
{
    writeVolumeUINT16(filename, planesOf(data, dims), dims, scale, range);
}

void writeVolumeUINT16(const std::string& filename, const planeSource& planes, const std::uint32_t dims[3], float scale,
                       uint16Range range)
{
    vxs_imageIO io(filename);
    const tarvane::vxsFailureLines failures(io);
    setVolumeHeader(io, dims, 1);
    // One row of blocks at a time in both passes.
    const std::uint32_t rowPlanes = std::max(1u, std::min(io.header.blockSize[2], dims[2]));
    const std::uint64_t plane = std::uint64_t(dims[0]) * dims[1];
    // Both arrays hold rowPlanes planes, and the writing loop fills them with imageRowPlanes()
    // planes, so that count must not exceed rowPlanes.
    const std::unique_ptr<float[]> values =
        tarvane::allocateHostArray<float>(plane * rowPlanes, "planes of a volume being written");
    const std::unique_ptr<std::uint16_t[]> stored =
        tarvane::allocateHostArray<std::uint16_t>(plane * rowPlanes, "16-bit planes of a volume being written");

    uint16Bounds bounds(range);
    // The last step is cut to the volume: 10 planes with rowPlanes 4 are read as 0 to 4, 4 to 8
    // and 8 to 10.
    for (std::uint32_t z = 0; z < dims[2]; z += rowPlanes) {
        const std::uint32_t z1 = std::min(dims[2], z + rowPlanes);
        planes(z, z1, values.get());
        bounds.add(values.get(), (z1 - z) * plane);
    }
    const float imin = bounds.imin, imax = bounds.imax;
    const std::string metadata = tarvane::linearScaling{scale, imin, imax}.text();
    // string::copy cuts longer text to the given size and appends no terminator; the field's last
    // byte is not written here.
    metadata.copy(io.header.metadata, sizeof(io.header.metadata) - 1);

    refuseWrite(filename, io.beginImageRows(-1), failures);
    // The order in the step matters: z advances by the planes just written before n takes the
    // count of the next row. A count of 0 ends the loop.
    for (std::uint32_t z = 0, n = io.imageRowPlanes(); n > 0; z += n, n = io.imageRowPlanes()) {
        planes(z, z + n, values.get());
        const float* v = values.get();
        std::uint16_t* s = stored.get();
        gpu::parallelFor(n * plane, [=](std::uint64_t k) { s[k] = scaledUINT16(v[k], imin, imax, scale); });
        refuseWrite(filename, io.writeImageRow(s), failures);
    }
    refuseWrite(filename, io.finishImageRows(), failures);
}

// Crops planes of Jsize to the origin corner of extents frame and writes them, so frame must not
// exceed Jsize along any axis. 16-bit output takes two passes over the source, other types one.
void writeResultFrame(const std::string& path, tarvane::elementType type, const planeSource& planes,
                      const std::uint32_t Jsize[3], const std::uint32_t frame[3], const float voxelSize[3],
                      bool voxelSizeStated, const double worldOrigin[3], const std::function<void(std::uint32_t)>& afterPlanes)
{
    tarvane::volumeInfo layout;
    layout.format = tarvane::outputFormatOf(path);
    layout.type = type;
    for (int d = 0; d < 3; ++d) {
        layout.dims[d] = frame[d];
        layout.voxelSize[d] = voxelSize[d];
        layout.worldOrigin[d] = worldOrigin[d];
    }
    layout.voxelSizeStated = voxelSizeStated;
    // The frame's rows gathered a few planes at a time: no second copy of the whole volume.
    const std::uint64_t planeElements = std::uint64_t(Jsize[0]) * Jsize[1];
    // A plane larger than the budget still goes through singly. If the budget were 10 MiB, planes
    // of 1024 x 1024 floats (4 MiB) would go two at a time. Jsize[0], Jsize[1] and frame[2] must
    // be at least 1 for the division and the clamp.
    const std::uint32_t planesPerPass = static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(resultPassBytes / (planeElements * sizeof(float)), 1, frame[2]));
    const std::unique_ptr<float[]> values =
        tarvane::allocateHostArray<float>(planeElements * planesPerPass, "planes of the result being written");
    // Planes z0 ... z0 + count - 1 of the frame into the start of values; their number of values.
    auto framePlanes = [&](std::uint32_t z0, std::uint32_t count) {
        planes(z0, z0 + count, values.get());
        float* next = values.get();
        for (std::uint64_t z = 0; z < count; ++z)
            for (std::uint64_t y = 0; y < frame[1]; ++y) {
                // Packs the rows in place, front to back. A row never moves to a higher position,
                // so no row still to be moved is overwritten, but source and target can overlap,
                // hence memmove. With Jsize 5 x 4 and frame 3 x 2, row 1 moves from 5 to 3 and the
                // first row of plane 1 from 20 to 6.
                std::memmove(next, values.get() + Jsize[0] * (y + Jsize[1] * z), frame[0] * sizeof(float));
                next += frame[0];
            }
        return layout.planeElements() * count;
    };

    std::optional<tarvane::linearScaling> scaling;
    if (type == tarvane::elementType::uint16) {
        uint16Bounds bounds(uint16Range::fromResult);
        // Only values inside the frame count, since framePlanes has cropped them before add reads
        // the buffer.
        for (std::uint32_t z0 = 0; z0 < frame[2]; z0 += planesPerPass)
            bounds.add(values.get(), framePlanes(z0, std::min(planesPerPass, frame[2] - z0)));
        scaling = tarvane::linearScaling{resultUINT16scale, bounds.imin, bounds.imax};
    }
    // The writer takes the scaling at construction, so the bounds must be complete by now; for
    // other types scaling is empty.
    tarvane::volumeWriter writer(path, layout, tarvane::defaultCompression(layout.format), scaling);
    for (std::uint32_t z0 = 0; z0 < frame[2]; z0 += planesPerPass) {
        const std::uint32_t count = std::min(planesPerPass, frame[2] - z0);
        const std::uint64_t n = framePlanes(z0, count);
        if (scaling) {
            float* v = values.get();
            const tarvane::linearScaling sc = *scaling;
            // The 16-bit numbers go back into the float buffer, which represents whole numbers up
            // to 65535 exactly.
            gpu::parallelFor(n, [=](std::uint64_t k) { v[k] = scaledUINT16(v[k], sc.Imin, sc.Imax, sc.scale); });
        }
        writer.writePlanes(values.get(), count);
        // The callback is optional; its counts add up to frame[2] over a complete write.
        if (afterPlanes)
            afterPlanes(count);
    }
    writer.finish();
}

void writeVolumeFloat32(const std::string& filename, const float* data, const std::uint32_t dims[3])
{
    vxs_imageIO io(filename);
    const tarvane::vxsFailureLines failures(io);
    setVolumeHeader(io, dims, 8);
    // No scaling is needed, so the caller's array goes to the writer in one call without a plane
    // buffer.
    refuseWrite(filename, io.writeImage(data, -1), failures);
}

namespace {

[[noreturn]] void rawOutputFailed(const std::string& what)
{
    tarvane::fail(tarvane::status::unusableInput, "ERROR: ", what);
}

}  // namespace

void writeDeconvolutionResultRaw(const std::string& filename, const float* J, const std::uint32_t Jsize[3])
{
    // Both files are complete under temporary names before either replaces a previous one: a
    // failure or a signal leaves the previous result and header as they were.
    vxs_atomicFile data;
    if (!data.open(filename))
        rawOutputFailed("cannot open file " + filename + " to save raw image data");
    // Widened before multiplying: 2048 x 2048 x 2048 elements would overflow a 32-bit product.
    const std::size_t n = std::size_t(Jsize[0]) * Jsize[1] * Jsize[2];
    // A short write (full disk, quota, I/O error) must not pass as a written result.
    if (!(n == 0 || (J != nullptr && std::fwrite(J, sizeof(float), n, data.file()) == n)))
        rawOutputFailed("cannot write raw image data to file " + filename);

    const std::string headerName = filename + ".txt";
    vxs_atomicFile header;
    if (!header.open(headerName))
        rawOutputFailed("cannot open file " + headerName + " to save header");
    if (std::fprintf(header.file(), "%d %d %d \nsingle\n", static_cast<int>(Jsize[0]), static_cast<int>(Jsize[1]),
                     static_cast<int>(Jsize[2])) < 0)
        rawOutputFailed("cannot write header file " + headerName);

    // The data is committed first, so the header is replaced only once the data it describes is in
    // place.
    if (!data.commit())
        rawOutputFailed("cannot write raw image data to file " + filename);
    if (!header.commit())
        rawOutputFailed("cannot write header file " + headerName);
}
