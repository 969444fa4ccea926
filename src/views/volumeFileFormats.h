// Inside the volume file layer: what each file format implements. Values are converted in volumeFile.cpp; a format moves stored
// elements only (native byte order).
#pragma once

#include "views/volumeFile.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vxs_imageIO.h"

namespace tarvane {

class volumeReader::format {
public:
    format(const std::string& path) : path(path) {}
    virtual ~format() = default;

    virtual std::uint32_t preferredPlaneCount() const = 0;
    // Planes z0 <= z < z1 (z0 < z1 <= dims[2]) as stored elements, x fastest.
    virtual void readStoredPlanes(std::uint32_t z0, std::uint32_t z1, unsigned char* out) = 0;
    // The box lower <= voxel < upper (non-empty, inside the volume) as stored elements, x fastest.
    // By default plane by plane through readStoredPlanes.
    virtual void readStoredRegion(const std::uint32_t lower[3], const std::uint32_t upper[3], unsigned char* out);

    const std::string path;
    volumeInfo info;
};

class volumeWriter::format {
public:
    virtual ~format() = default;

    // Where the caller puts the next count planes as stored elements; then storePlanes(count).
    virtual unsigned char* planeRoom(std::uint32_t count) = 0;
    virtual void storePlanes(std::uint32_t count) = 0;
    // Every plane is stored: complete the file and move it to its final name.
    virtual void finish() = 0;
};

std::unique_ptr<volumeReader::format> openVxsReader(const std::string& path);
std::unique_ptr<volumeReader::format> openTiffReader(const std::string& path);
// The 3D dataset named dataset inside the HDF5 file file; path is the name the reader was given.
std::unique_ptr<volumeReader::format> openHdf5Reader(const std::string& path, const std::string& file,
                                                     const std::string& dataset);
std::unique_ptr<volumeWriter::format> createVxsWriter(const std::string& path, const volumeInfo& layout,
                                                      volumeCompression compression,
                                                      const std::optional<linearScaling>& scaling);
// Classic TIFF offsets end at 4 GiB; this leaves room for the directories and their tags.
constexpr std::uint64_t classicTiffBytes = 4000000000ull;
// classicBytes: the most plane data a classic (not BigTIFF) file is written with; smaller only
// to try the layouts of large files on small volumes.
std::unique_ptr<volumeWriter::format> createTiffWriter(const std::string& path, const volumeInfo& layout,
                                                       volumeCompression compression,
                                                       const std::optional<linearScaling>& scaling,
                                                       std::uint64_t classicBytes = classicTiffBytes);

// Keeps the lines a vxs read or write gives for its failures (from any of its threads) instead of
// letting the library print them, so that the failure is reported once, with them.
class vxsFailureLines {
public:
    explicit vxsFailureLines(vxs_imageIO& io);
    // Their reasons (each line without "ERROR: ") joined by "; "; otherwise when there are none.
    std::string reasons(const std::string& otherwise) const;

private:
    struct kept {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<kept> kept_ = std::make_shared<kept>();
};

// "ERROR: cannot read <path>: <why>", status tarvane::status::unusableInput.
[[noreturn]] void throwReadFailure(const std::string& path, const std::string& why);
// "ERROR: cannot write <path>: <why>", status tarvane::status::refusedData.
[[noreturn]] void throwWriteFailure(const std::string& path, const std::string& why);

}  // namespace tarvane
