// The format-neutral side of volume files: element types, value conversion, recognising a file's
// format, and the reader and writer fronts that check plane ranges.
#include "views/volumeFile.h"

#include "backend/error.h"
#include "backend/dispatch.h"
#include "views/volumeFileFormats.h"
#include "vxs_image_header.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <utility>
#include <type_traits>

namespace tarvane {

namespace {

struct elementTypeEntry {
    elementType type;
    const char* name;
    std::size_t bytes;
};

// Rows stand in the order of the enum's codes 0 to 9, because entryOf indexes the table with the
// code; a row out of place would give a type another one's size and name.
constexpr elementTypeEntry elementTypes[] = {
    {elementType::uint8, "uint8", 1},     {elementType::uint16, "uint16", 2},
    {elementType::uint32, "uint32", 4},   {elementType::uint64, "uint64", 8},
    {elementType::int8, "int8", 1},       {elementType::int16, "int16", 2},
    {elementType::int32, "int32", 4},     {elementType::int64, "int64", 8},
    {elementType::float32, "float32", 4}, {elementType::float64, "float64", 8},
};

const elementTypeEntry& entryOf(elementType type)
{
    return elementTypes[static_cast<int>(type)];
}

// Calls body(stored{}) with a value of the C++ type that holds elements of `type`.
template <class Body>
void withStoredType(elementType type, Body&& body)
{
    switch (type) {
    case elementType::uint8: return body(std::uint8_t{});
    case elementType::uint16: return body(std::uint16_t{});
    case elementType::uint32: return body(std::uint32_t{});
    case elementType::uint64: return body(std::uint64_t{});
    case elementType::int8: return body(std::int8_t{});
    case elementType::int16: return body(std::int16_t{});
    case elementType::int32: return body(std::int32_t{});
    case elementType::int64: return body(std::int64_t{});
    case elementType::float32: return body(float{});
    case elementType::float64: return body(double{});
    }
}

// Nearest stored integer, clamped to the type's range; NaN becomes 0.
template <class stored, class value>
stored storedValue(value v)
{
    if constexpr (std::is_floating_point_v<stored>) {
        return static_cast<stored>(v);
    } else {
        // NaN has to leave before the limit comparisons: both are false for it, and casting NaN to
        // an integer is undefined.
        if (std::isnan(v))
            return 0;
        // In the default rounding mode halves go to the even neighbour: for uint8, 2.5 is stored
        // as 2 and 3.5 as 4, while 300 clamps to 255 and -3 to 0.
        const double r = std::nearbyint(static_cast<double>(v));
        // The limits as doubles are exact or round up (2^63, 2^64), so >= catches every value the
        // cast could not hold.
        if (r >= static_cast<double>(std::numeric_limits<stored>::max()))
            return std::numeric_limits<stored>::max();
        if (r <= static_cast<double>(std::numeric_limits<stored>::min()))
            return std::numeric_limits<stored>::min();
        return static_cast<stored>(r);
    }
}

// The stored type is picked once per call, outside the loop. The input must be aligned for that
// type and hold n elements; integers beyond 2^24 in magnitude can be rounded when value is float.
template <class value>
void storedToValues(elementType type, const unsigned char* in, std::uint64_t n, value* out)
{
    withStoredType(type, [&](auto kind) {
        using stored = decltype(kind);
        const stored* s = reinterpret_cast<const stored*>(in);
        gpu::hostDispatch::forEach(n, [&](std::uint64_t i) { out[i] = static_cast<value>(s[i]); });
    });
}

template <class value>
void valuesToStored(elementType type, const value* in, std::uint64_t n, unsigned char* out)
{
    withStoredType(type, [&](auto kind) {
        using stored = decltype(kind);
        stored* s = reinterpret_cast<stored*>(out);
        gpu::hostDispatch::forEach(n, [&](std::uint64_t i) { s[i] = storedValue<stored>(in[i]); });
    });
}

std::string lowerCase(std::string text)
{
    // tolower is undefined for negative arguments other than EOF, so bytes above 127 in a path are
    // passed as unsigned char.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool endsWith(const std::string& text, const std::string& tail)
{
    // The length test comes first because the subtraction would wrap for a text shorter than the
    // tail.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::uint32_t loadLittleEndian32(const unsigned char* p)
{
    // Built from single bytes, so the result depends neither on the host's byte order nor on the
    // alignment of p: bytes 0, 2, 0, 0 give 512.
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

// vxs files carry no signature: a header whose element code exists, whose extents and block
// extents are not 0 and whose offset table fits in the file is taken for one. Byte offsets are
// those of the vxs header layout: extents at 1, element code at 41, block extents at 299.
bool looksLikeVxs(const unsigned char* head, std::uint64_t fileSize)
{
    if (fileSize < vxs_image_header::fixedPartBytes || head[41] > 9)
        return false;
    // Blocks per axis are rounded up: extents 100, 100, 50, 1, 1 with blocks of 32, 32, 8, 1, 1
    // give 4 * 4 * 7 = 112 blocks, so the file must hold 896 bytes of offsets besides the fixed
    // part.
    std::uint64_t blocks = 1;
    for (int d = 0; d < 5; ++d) {
        const std::uint64_t extent = loadLittleEndian32(head + 1 + 4 * d);
        const std::uint64_t block = loadLittleEndian32(head + 299 + 4 * d);
        if (extent == 0 || block == 0)
            return false;
        // Comparing with fileSize / 8 on every axis stops at the first impossible count and keeps
        // 8 * blocks below from overflowing.
        if (__builtin_mul_overflow(blocks, (extent + block - 1) / block, &blocks) || blocks > fileSize / 8)
            return false;
    }
    return vxs_image_header::fixedPartBytes + 8 * blocks <= fileSize;
}

volumeFormat recogniseFormat(const std::string& path)
{
    // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        throwReadFailure(path, std::strerror(errno));
    unsigned char head[vxs_image_header::fixedPartBytes] = {};
    struct stat st {};
    const bool statted = ::fstat(fd, &st) == 0;
    const bool regular = statted && S_ISREG(st.st_mode);
    const ssize_t got = regular ? ::pread(fd, head, sizeof(head), 0) : -1;
    // close may overwrite errno, so the value left by fstat or pread is kept for the message.
    const int readErrno = errno;
    ::close(fd);
    if (statted && !regular)
        throwReadFailure(path, S_ISDIR(st.st_mode) ? std::strerror(EISDIR)
                                                   : "it is not a regular file (a pipe, device or socket)");
    if (got < 0)
        throwReadFailure(path, std::strerror(readErrno));

    // Both byte orders, each for classic TIFF (42) and BigTIFF (43). They are tried before vxs,
    // whose test is only a plausibility check of header fields.
    static const unsigned char tiffSignatures[4][4] = {
        {'I', 'I', 42, 0}, {'M', 'M', 0, 42}, {'I', 'I', 43, 0}, {'M', 'M', 0, 43}};
    for (const auto& signature : tiffSignatures)
        if (got >= 4 && std::memcmp(head, signature, 4) == 0)
            return volumeFormat::tiff;
    if (looksLikeVxs(head, static_cast<std::uint64_t>(st.st_size)))
        return volumeFormat::vxs;
    throw error(tarvane::status::unusableInput, "ERROR: " + path + " is neither a vxs nor a TIFF file");
}

// "<file>#<dataset>" naming a dataset of an HDF5 file (one that starts with HDF5's signature), when
// path itself names no file.
std::optional<std::pair<std::string, std::string>> hdf5Dataset(const std::string& path)
{
    // The last # splits the name, so the file part may itself contain one but the dataset path may
    // not. A file that exists under the full name is taken as that file.
    const std::size_t hash = path.rfind('#');
    std::error_code ec;
    if (hash == std::string::npos || std::filesystem::exists(path, ec))
        return std::nullopt;
    const std::string file = path.substr(0, hash);
    static const char signature[8] = {'\x89', 'H', 'D', 'F', '\r', '\n', '\x1a', '\n'};
    char head[8] = {};
    // A missing or short file leaves zeros in head, which cannot match the signature, so the full
    // path is then tried as an ordinary file name.
    std::ifstream(file, std::ios::binary).read(head, sizeof head);
    if (std::memcmp(head, signature, sizeof head) != 0)
        return std::nullopt;
    return std::make_pair(file, path.substr(hash + 1));
}

std::unique_ptr<volumeReader::format> openReader(const std::string& path)
{
    if (const auto h5 = hdf5Dataset(path))
        return openHdf5Reader(path, h5->first, h5->second);
    return recogniseFormat(path) == volumeFormat::vxs ? openVxsReader(path) : openTiffReader(path);
}

std::string formatVoxelSize(float size)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%g", static_cast<double>(size));
    return text;
}

}  // namespace

std::size_t bytesPerElement(elementType type)
{
    return entryOf(type).bytes;
}

const char* elementTypeName(elementType type)
{
    return entryOf(type).name;
}

std::optional<elementType> elementTypeNamed(const std::string& name)
{
    for (const elementTypeEntry& entry : elementTypes)
        if (name == entry.name)
            return entry.type;
    return std::nullopt;
}

std::optional<volumeCompression> volumeCompressionNamed(const std::string& name)
{
    if (name == "none")
        return volumeCompression::none;
    if (name == "bzip2")
        return volumeCompression::bzip2;
    if (name == "zlib")
        return volumeCompression::zlib;
    return std::nullopt;
}

volumeCompression defaultCompression(volumeFormat format)
{
    return format == volumeFormat::vxs ? volumeCompression::bzip2 : volumeCompression::none;
}

std::optional<volumeFormat> formatNamedBy(const std::string& path)
{
    const std::string name = lowerCase(path);
    if (endsWith(name, ".vxs"))
        return volumeFormat::vxs;
    if (endsWith(name, ".tif") || endsWith(name, ".tiff"))
        return volumeFormat::tiff;
    return std::nullopt;
}

volumeFormat outputFormatOf(const std::string& path)
{
    if (const std::optional<volumeFormat> format = formatNamedBy(path))
        return *format;
    throwWriteFailure(path, "the name must end in .vxs, .tif or .tiff");
}

std::string linearScaling::text() const
{
    char line[256];  // the size of the vxs metadata field
    // Even the largest float takes at most 49 characters here (sign, 39 digits, point, 8
    // decimals), so three values and 18 characters of labels make at most 165 and are not cut
    // short.
    std::snprintf(line, sizeof(line), "scale=%.8f;Imin=%.8f;Imax=%.8f", static_cast<double>(scale),
                  static_cast<double>(Imin), static_cast<double>(Imax));
    return line;
}

void throwReadFailure(const std::string& path, const std::string& why)
{
    throw error(tarvane::status::unusableInput, "ERROR: cannot read " + path + ": " + why);
}

void throwWriteFailure(const std::string& path, const std::string& why)
{
    throw error(tarvane::status::refusedData, "ERROR: cannot write " + path + ": " + why);
}

// ---- reading ----

namespace {

// Volumes of the same extents as their voxel-wise mean, float32.
class meanOfVolumes : public volumeReader::format {
public:
    // The first volume supplies info, against which the extents of the later ones are checked; it
    // is exempt itself because info is filled only after it has been opened. Type and metadata are
    // then replaced, since the mean is computed in float and no single file's text describes it.
    explicit meanOfVolumes(const std::vector<std::string>& paths) : format(paths[0])
    {
        for (const std::string& p : paths) {
            volumes_.push_back(std::make_unique<volumeReader>(p));
            if (!std::equal(info.dims, info.dims + 3, volumes_.back()->info().dims) && volumes_.size() > 1)
                throwReadFailure(p, "its extents differ from those of " + paths[0] + ", whose mean it is to join");
            if (volumes_.size() == 1)
                info = volumes_[0]->info();
        }
        info.type = elementType::float32;
        info.metadata.clear();
    }

    std::uint32_t preferredPlaneCount() const override { return volumes_[0]->preferredPlaneCount(); }

    void readStoredPlanes(std::uint32_t z0, std::uint32_t z1, unsigned char* out) override
    {
        const std::uint32_t lower[3] = {0, 0, z0}, upper[3] = {info.dims[0], info.dims[1], z1};
        readStoredRegion(lower, upper, out);
    }

    // Each reader converts its own stored type to float, so the volumes may differ in element
    // type. The first is read straight into out, which therefore needs no clearing, and the others
    // are added from one reused buffer: values 1, 2 and 6 sum to 9 and give 3.
    void readStoredRegion(const std::uint32_t lower[3], const std::uint32_t upper[3], unsigned char* out) override
    {
        const std::uint64_t n = std::uint64_t(upper[0] - lower[0]) * (upper[1] - lower[1]) * (upper[2] - lower[2]);
        float* mean = reinterpret_cast<float*>(out);
        volumes_[0]->readRegion(lower, upper, mean);
        auto next = allocateHostArray<float>(n, "region of a volume to average");
        for (std::size_t k = 1; k < volumes_.size(); ++k) {
            volumes_[k]->readRegion(lower, upper, next.get());
            for (std::uint64_t i = 0; i < n; ++i)
                mean[i] += next[i];
        }
        const float count = static_cast<float>(volumes_.size());
        for (std::uint64_t i = 0; i < n; ++i)
            mean[i] /= count;
    }

private:
    // Kept in the order of the paths, which fixes the order of the float sums and so their
    // rounding.
    std::vector<std::unique_ptr<volumeReader>> volumes_;
};

}  // namespace

volumeReader::volumeReader(const std::string& path) : format_(openReader(path)) {}

volumeReader::volumeReader(const std::vector<std::string>& paths)
{
    if (paths.empty())
        throw error(status::unusableInput, "ERROR: no volume file to read");
    // A single path bypasses the averaging class, so it keeps its stored type and metadata instead
    // of being presented as float32 without text.
    format_ = paths.size() == 1 ? openReader(paths[0]) : std::make_unique<meanOfVolumes>(paths);
}

volumeReader::~volumeReader() = default;

const std::string& volumeReader::path() const
{
    return format_->path;
}

const volumeInfo& volumeReader::info() const
{
    return format_->info;
}

std::uint32_t volumeReader::preferredPlaneCount() const
{
    return format_->preferredPlaneCount();
}

// Checks the range itself so that the message speaks of planes, then hands over to readRegion with
// the full x and y extent. z0 == z1 is accepted and reads nothing.
template <class value>
void volumeReader::readPlanes(std::uint32_t z0, std::uint32_t z1, value* out)
{
    const volumeInfo& info = format_->info;
    if (z0 > z1 || z1 > info.dims[2])
        throwReadFailure(format_->path, "planes " + std::to_string(z0) + " to " + std::to_string(z1) +
                                            " asked of a volume of " + std::to_string(info.dims[2]) +
                                            " planes");
    const std::uint32_t lower[3] = {0, 0, z0}, upper[3] = {info.dims[0], info.dims[1], z1};
    readRegion(lower, upper, out);
}

// The template bodies are in this source file, so callers elsewhere can link only against the
// instantiations made here, float and double.
template void volumeReader::readPlanes<float>(std::uint32_t, std::uint32_t, float*);
template void volumeReader::readPlanes<double>(std::uint32_t, std::uint32_t, double*);

// Fallback for formats that do not override it. A box spanning all of x and y goes straight to
// readStoredPlanes; for a narrower one each plane is read whole into a one-plane buffer and its
// rows are cut out.
void volumeReader::format::readStoredRegion(const std::uint32_t lower[3], const std::uint32_t upper[3],
                                            unsigned char* out)
{
    if (lower[0] == 0 && lower[1] == 0 && upper[0] == info.dims[0] && upper[1] == info.dims[1]) {
        readStoredPlanes(lower[2], upper[2], out);
        return;
    }
    const std::size_t bytes = bytesPerElement(info.type);
    const std::uint64_t rowBytes = std::uint64_t(upper[0] - lower[0]) * bytes;
    auto plane = allocateHostArray<unsigned char>(info.planeElements() * bytes, "plane read from a volume file");
    for (std::uint32_t z = lower[2]; z < upper[2]; ++z) {
        readStoredPlanes(z, z + 1, plane.get());
        // A row starts at element y * dims[0] + lower[0]: with dims[0] = 10, lower[0] = 2 and y =
        // 3 that is element 32. out advances by the cropped row, so the box is packed without
        // gaps.
        for (std::uint32_t y = lower[1]; y < upper[1]; ++y, out += rowBytes)
            std::memcpy(out, plane.get() + (std::uint64_t(y) * info.dims[0] + lower[0]) * bytes, rowBytes);
    }
}

// Bounds are checked before the format sees them, so its reader gets ordered limits within the
// extents. An empty box returns without a read.
template <class value>
void volumeReader::readRegion(const std::uint32_t lower[3], const std::uint32_t upper[3], value* out)
{
    const volumeInfo& info = format_->info;
    std::uint64_t n = 1;
    for (int d = 0; d < 3; ++d) {
        if (lower[d] > upper[d] || upper[d] > info.dims[d])
            throwReadFailure(format_->path, "a region from " + std::to_string(lower[d]) + " to " +
                                                std::to_string(upper[d]) + " along axis " + std::to_string(d) +
                                                " asked of a volume of extent " + std::to_string(info.dims[d]));
        n *= upper[d] - lower[d];
    }
    if (n == 0)
        return;
    // Stored and wanted type agree, so the elements land in out directly, without a second buffer
    // the size of the region.
    if (info.type == elementType::float32 && std::is_same_v<value, float>) {
        format_->readStoredRegion(lower, upper, reinterpret_cast<unsigned char*>(out));
        return;
    }
    // This buffer holds the whole region in its stored type, so memory grows with the box: 512 x
    // 512 x 16 voxels of uint16 take 8 MiB besides out.
    auto stored = allocateHostArray<unsigned char>(n * bytesPerElement(info.type), "region read from a volume file");
    format_->readStoredRegion(lower, upper, stored.get());
    storedToValues(info.type, stored.get(), n, out);
}

template void volumeReader::readRegion<float>(const std::uint32_t[3], const std::uint32_t[3], float*);
template void volumeReader::readRegion<double>(const std::uint32_t[3], const std::uint32_t[3], double*);

// info() refers into the temporary reader, so the result is returned by value, copied before that
// reader is destroyed.
volumeInfo readVolumeInfo(const std::string& path)
{
    return volumeReader(path).info();
}

// Each call opens the file and recognises its format anew; for repeated ranges a volumeReader that
// is kept avoids this.
void readVolumePlanes(const std::string& path, std::uint32_t z0, std::uint32_t z1, float* out)
{
    volumeReader(path).readPlanes(z0, z1, out);
}

// ---- writing ----

volumeWriter::volumeWriter(const std::string& path, const volumeInfo& layout, volumeCompression compression,
                           const std::optional<linearScaling>& scaling)
    : layout_(layout), path_(path)
{
    for (std::uint32_t extent : layout.dims)
        if (extent == 0)
            throwWriteFailure(path, "a volume extent is 0");
    // What the readers refuse is never written: a file no one could open again.
    static const char* const axes[3] = {"x", "y", "z"};
    for (int d = 0; d < 3; ++d)
        if (!(std::isfinite(layout.voxelSize[d]) && layout.voxelSize[d] > 0.0f))
            throwWriteFailure(path, std::string("the voxel size along ") + axes[d] + " is " +
                                        formatVoxelSize(layout.voxelSize[d]) + ", not a positive number");
    format_ = layout.format == volumeFormat::vxs ? createVxsWriter(path, layout, compression, scaling)
                                                 : createTiffWriter(path, layout, compression, scaling);
}

volumeWriter::~volumeWriter() = default;

template <class value>
void volumeWriter::writePlanes(const value* planes, std::uint32_t count)
{
    // planesWritten_ stays at or below dims[2], so the subtraction cannot wrap.
    if (count > layout_.dims[2] - planesWritten_)
        throwWriteFailure(path_, std::to_string(planesWritten_ + count) + " planes given for a volume of " +
                                     std::to_string(layout_.dims[2]));
    // A few planes at a time, so that the format's staging never holds a copy of a whole volume
    // given in one call; the file's bytes do not depend on how the planes are grouped.
    constexpr std::uint64_t stagingBytes = std::uint64_t(64) << 20;
    // Planes of 2048 x 2048 uint16 take 8 MiB each, so eight fit into one pass; a plane larger
    // than 64 MiB goes alone.
    const std::uint64_t planeElements = layout_.planeElements();
    const std::uint32_t perPass = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
        stagingBytes / std::max<std::uint64_t>(planeElements * bytesPerElement(layout_.type), 1), 1, count));
    for (std::uint32_t done = 0; done < count;) {
        const std::uint32_t n = std::min(perPass, count - done);
        // The order matters: planeRoom hands out space for n planes, the values are converted into
        // it, and storePlanes then takes those n. planesWritten_ grows only afterwards, so a throw
        // midway leaves the count short and finish() refuses to complete the file.
        unsigned char* room = format_->planeRoom(n);
        valuesToStored(layout_.type, planes + planeElements * done, planeElements * n, room);
        format_->storePlanes(n);
        planesWritten_ += n;
        done += n;
    }
}

template void volumeWriter::writePlanes<float>(const float*, std::uint32_t);
template void volumeWriter::writePlanes<double>(const double*, std::uint32_t);

// Missing planes are refused before the format's own finish, so an incomplete volume does not
// replace the file at path. Surplus planes were already refused in writePlanes.
void volumeWriter::finish()
{
    if (planesWritten_ != layout_.dims[2])
        throwWriteFailure(path_, "only " + std::to_string(planesWritten_) + " of " +
                                     std::to_string(layout_.dims[2]) + " planes were given");
    format_->finish();
}

void writeVolume(const std::string& path, const volumeInfo& layout, const float* data)
{
    // No scaling is passed, so integer types get the values merely rounded and clamped: stored as
    // uint8, 0.4 becomes 0 and 0.7 becomes 1.
    volumeWriter writer(path, layout, defaultCompression(layout.format));
    writer.writePlanes(data, layout.dims[2]);
    writer.finish();
}

}  // namespace tarvane
