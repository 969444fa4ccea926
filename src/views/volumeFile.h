// Volume files independent of their format: vxs block images and TIFF stacks (classic and BigTIFF,
// ImageJ stacks, single-image OME-TIFF). The format of a file to read is recognised from its
// first bytes, never from its name. Values travel as float or double whatever the stored element
// type; they are converted by value on the way in and rounded and clamped on the way out.
//
// Every failure throws tarvane::error: tarvane::status::unusableInput when a file cannot be read or holds what
// the reader refuses, tarvane::status::refusedData when an output cannot be written as asked.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvane {


// hdf5 is read only: a 3D dataset inside an HDF5 file, named "<file>#<dataset path>"
// (e.g. "dataset.h5#t00000/s00/0/cells").
enum class volumeFormat { vxs, tiff, hdf5 };

// Stored element types. The values are the vxs element codes; the format fixes only the sizes and
// the kinds of 0, 1 and 8, the others follow the same unsigned, signed, float order.
enum class elementType : std::int32_t {
    uint8 = 0,
    uint16 = 1,
    uint32 = 2,
    uint64 = 3,
    int8 = 4,
    int16 = 5,
    int32 = 6,
    int64 = 7,
    float32 = 8,
    float64 = 9,
};

std::size_t bytesPerElement(elementType type);
// "uint8", "int16", "float32", ...
const char* elementTypeName(elementType type);
// The type of a name given by elementTypeName; nothing for any other text.
std::optional<elementType> elementTypeNamed(const std::string& name);

enum class volumeCompression { none, bzip2, zlib };

// The compression named "none", "bzip2" or "zlib"; nothing for any other text.
std::optional<volumeCompression> volumeCompressionNamed(const std::string& name);

// bzip2 for vxs (the system's own default), none for TIFF (what every TIFF reader opens).
volumeCompression defaultCompression(volumeFormat format);

// What a volume file holds, or what a writer is to write.
struct volumeInfo {
    volumeFormat format = volumeFormat::tiff;
    std::uint32_t dims[3] = {0, 0, 0};  // x, y, z
    float voxelSize[3] = {1.0f, 1.0f, 1.0f};
    // Whether voxelSize is a physical size in micrometres the file states. Files that state none
    // (a vxs header of 1 x 1 x 1, the format's "unknown"; a TIFF without a length unit) are
    // measured in their own voxels, and TIFF results that state none are labelled in pixels.
    bool voxelSizeStated = false;
    // Where voxel 0's centre lies in the world, in voxels of this volume along x, y, z (written into
    // TIFF as ImageJ's calibration origin, which is its negative; not read back).
    double worldOrigin[3] = {0.0, 0.0, 0.0};
    elementType type = elementType::float32;
    // Free text of up to 255 bytes kept with a vxs volume (its header's metadata); TIFF files are
    // read with none and written without it.
    std::string metadata;

    std::uint64_t planeElements() const { return std::uint64_t(dims[0]) * dims[1]; }
};

// The format an output name asks for: .vxs, or .tif / .tiff (letter case ignored); nothing for
// other names.
std::optional<volumeFormat> formatNamedBy(const std::string& path);
// As formatNamedBy, refusing other names as an output that cannot be written.
volumeFormat outputFormatOf(const std::string& path);

// How the integers of a scaled volume stand for the values they were made from:
// value = Imin + stored * (Imax - Imin) / scale.
struct linearScaling {
    float scale = 1.0f;
    float Imin = 0.0f;
    float Imax = 0.0f;
    // "scale=%.8f;Imin=%.8f;Imax=%.8f", the metadata text of a scaled vxs volume.
    std::string text() const;
};

// Reads z planes of one volume file. Keeps the file open between reads, so a caller streaming a
// volume plane range by plane range does not pay for finding the planes again.
class volumeReader {
public:
    explicit volumeReader(const std::string& path);
    // The voxel-wise mean of volumes of the same extents (the sum in the order given over their
    // count, in float), read as float32 with the first one's voxel size and name; one path reads
    // that file alone. Refuses volumes whose extents differ.
    explicit volumeReader(const std::vector<std::string>& paths);
    ~volumeReader();
    volumeReader(const volumeReader&) = delete;
    volumeReader& operator=(const volumeReader&) = delete;

    const std::string& path() const;
    const volumeInfo& info() const;
    // Planes per read that touch the file least often: a vxs file's z block extent, 1 for TIFF.
    std::uint32_t preferredPlaneCount() const;
    // Planes z0 <= z < z1 into out: (z1 - z0) * dims[0] * dims[1] values, x fastest. Reads only
    // those planes from the file.
    template <class value>
    void readPlanes(std::uint32_t z0, std::uint32_t z1, value* out);
    // The box lower[d] <= voxel[d] < upper[d] (x, y, z) into out, x fastest. A vxs file reads only
    // the blocks the box touches, a TIFF file only its planes.
    template <class value>
    void readRegion(const std::uint32_t lower[3], const std::uint32_t upper[3], value* out);

    class format;

private:
    std::unique_ptr<format> format_;
};

volumeInfo readVolumeInfo(const std::string& path);
void readVolumePlanes(const std::string& path, std::uint32_t z0, std::uint32_t z1, float* out);

// Writes one volume, plane range by plane range in z order, to a temporary file beside path
// ("<path>.tmp-<pid>-<n>-<random>", vxs_atomicFile) that replaces path only when finish() has
// flushed it to disk. A writer destroyed before finish() (a failure anywhere, or SIGINT/SIGTERM)
// removes the temporary file and leaves a file already at path as it was.
//
// TIFF: one page per plane, an ImageJ description (images, slices, unit micron, or pixel when the
// layout states no voxel size, z spacing, the
// world origin as xorigin, yorigin, zorigin when it is not 0) and
// X/YResolution of 1 / voxel size, so ImageJ opens a z stack with its voxel size. All directories
// come first and an uncompressed stack's planes follow each other as one run of bytes, as ImageJ
// reads them. Near 4 GB an uncompressed stack keeps only its first directory (ImageJ's layout for
// large stacks, which ImageJ and this reader open whole), a compressed one becomes BigTIFF. A scaling, when given, goes into the vxs metadata text (in place of the
// layout's), and into the ImageJ description as a straight-line value calibration (cf=0, c0=Imin,
// c1=(Imax - Imin) / scale), so ImageJ shows the values the integers stand for. vxs: every
// complete row of blocks along z is compressed as soon as its planes are given, so the writer
// holds one row of blocks (a few planes) beyond what one call passes: volumes larger than memory
// stream through.
class volumeWriter {
public:
    volumeWriter(const std::string& path, const volumeInfo& layout, volumeCompression compression,
                 const std::optional<linearScaling>& scaling = std::nullopt);
    ~volumeWriter();
    volumeWriter(const volumeWriter&) = delete;
    volumeWriter& operator=(const volumeWriter&) = delete;

    // The next count planes: count * dims[0] * dims[1] values, x fastest.
    template <class value>
    void writePlanes(const value* planes, std::uint32_t count);
    // After all dims[2] planes: flush, fsync, rename over path.
    void finish();

    class format;

private:
    std::unique_ptr<format> format_;
    volumeInfo layout_;
    std::string path_;
    std::uint32_t planesWritten_ = 0;
};

// The whole volume at once, with the format's default compression.
void writeVolume(const std::string& path, const volumeInfo& layout, const float* data);

}  // namespace tarvane
