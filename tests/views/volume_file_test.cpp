// Volume files: TIFF stacks of the usual kinds (written here with libtiff, or byte by byte) read to
// the same values as the same data in vxs; plane ranges; refused files; TIFF results read back by
// an independent reader (Python's tifffile); atomic replacement of an existing file.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "backend/error.h"
#include "programRun.h"
#include "scratchDirectory.h"
#include "tifffileReader.h"
#include "views/volumeFile.h"
#include "views/volumeFileFormats.h"
#include "vxs_imageIO.h"

namespace {

using tarvane::elementType;

constexpr std::uint32_t nx = 40, ny = 24, nz = 5;  // 40 x 24 leaves cut tiles of 16 x 16
constexpr std::uint64_t planeSize = std::uint64_t(nx) * ny;
constexpr std::uint64_t volumeSize = planeSize * nz;

// A volume as stored: the element bytes in native order and the values they stand for.
struct storedVolume {
    elementType type;
    std::vector<unsigned char> bytes;
    std::vector<double> values;
};

template <class T>
void appendStored(storedVolume& v, double value)
{
    const T stored = static_cast<T>(value);
    const auto* p = reinterpret_cast<const unsigned char*>(&stored);
    v.bytes.insert(v.bytes.end(), p, p + sizeof(T));
    v.values.push_back(static_cast<double>(stored));
}

// Values that use the type's whole range (high bytes and signs included), different in every plane.
storedVolume makeVolume(elementType type)
{
    storedVolume v{type, {}, {}};
    for (std::uint64_t i = 0; i < volumeSize; ++i) {
        switch (type) {
        case elementType::uint8: appendStored<std::uint8_t>(v, double(i * 7 % 256)); break;
        case elementType::uint16: appendStored<std::uint16_t>(v, double((i * 131 + 7) % 65536)); break;
        case elementType::int16: appendStored<std::int16_t>(v, double((i * 131 + 7) % 65536) - 32768); break;
        case elementType::float32: appendStored<float>(v, double(i % 97) * 0.37 - 12.5); break;
        case elementType::float64: appendStored<double>(v, double(i % 89) * 1e-3 - 7.25e5); break;
        default: ADD_FAILURE() << "no fixture values for this type";
        }
    }
    return v;
}

std::size_t elementBytes(elementType type)
{
    return type == elementType::uint8 ? 1 : type == elementType::float32 ? 4 : type == elementType::float64 ? 8 : 2;
}

void writeVxs(const std::string& path, const storedVolume& v, const float voxelSize[3])
{
    vxs_imageIO io(path);
    const std::uint32_t dims[5] = {nx, ny, nz, 1, 1};
    const float voxel[5] = {voxelSize[0], voxelSize[1], voxelSize[2], 1.0f, 1.0f};
    const std::uint32_t blocks[5] = {16, 16, 2, 1, 1};  // several blocks per plane and per z range
    io.header.setFields(dims, static_cast<std::int32_t>(v.type), voxel, blocks, 1, nullptr, 2);
    ASSERT_EQ(io.writeImage(v.bytes.data(), 2), 0);
}

// How the fixture lays out a TIFF with libtiff.
struct tiffLayout {
    const char* mode;          // "w" classic, "w8" BigTIFF, "wb" big-endian
    std::uint32_t tileSide;    // 0: strips
    std::uint32_t rowsPerStrip;
    std::uint16_t compression;
    std::string description;   // first page only; empty: none
    float xResolution, yResolution;  // 0: no resolution tags
    std::uint16_t resolutionUnit = RESUNIT_NONE;
};

std::uint16_t sampleFormat(elementType type)
{
    if (type == elementType::int16)
        return SAMPLEFORMAT_INT;
    return type == elementType::float32 || type == elementType::float64 ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT;
}

void writeTiffPages(const std::string& path, const storedVolume& v, const tiffLayout& layout)
{
    TIFF* tif = TIFFOpen(path.c_str(), layout.mode);
    ASSERT_NE(tif, nullptr);
    const std::size_t element = elementBytes(v.type);
    for (std::uint32_t z = 0; z < nz; ++z) {
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, nx);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, ny);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, std::uint16_t(8 * element));
        TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, sampleFormat(v.type));
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, std::uint16_t(1));
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, layout.compression);
        if (layout.xResolution > 0) {
            TIFFSetField(tif, TIFFTAG_XRESOLUTION, layout.xResolution);
            TIFFSetField(tif, TIFFTAG_YRESOLUTION, layout.yResolution);
            TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, layout.resolutionUnit);
        }
        if (z == 0 && !layout.description.empty())
            TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, layout.description.c_str());
        const unsigned char* plane = v.bytes.data() + z * planeSize * element;
        if (layout.tileSide > 0) {
            TIFFSetField(tif, TIFFTAG_TILEWIDTH, layout.tileSide);
            TIFFSetField(tif, TIFFTAG_TILELENGTH, layout.tileSide);
            std::vector<unsigned char> tile(std::size_t(layout.tileSide) * layout.tileSide * element, 0);
            for (std::uint32_t y = 0; y < ny; y += layout.tileSide)
                for (std::uint32_t x = 0; x < nx; x += layout.tileSide) {
                    for (std::uint32_t r = 0; r < layout.tileSide && y + r < ny; ++r)
                        std::memcpy(&tile[r * layout.tileSide * element], plane + ((y + r) * nx + x) * element,
                                    std::min(layout.tileSide, nx - x) * element);
                    ASSERT_GE(TIFFWriteTile(tif, tile.data(), x, y, 0, 0), 0);
                }
        } else {
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, layout.rowsPerStrip);
            for (std::uint32_t row = 0, s = 0; row < ny; row += layout.rowsPerStrip, ++s) {
                // libtiff swaps the bytes of a big-endian file's strip in place: hand it a copy.
                const std::uint32_t rows = std::min(layout.rowsPerStrip, ny - row);
                std::vector<unsigned char> strip(plane + row * nx * element, plane + (row + rows) * nx * element);
                ASSERT_GE(TIFFWriteEncodedStrip(tif, s, strip.data(), tmsize_t(strip.size())), 0);
            }
        }
        ASSERT_TRUE(TIFFWriteDirectory(tif));
    }
    TIFFClose(tif);
}

// ImageJ's layout for stacks past 4 GB, written byte by byte: one page whose single strip holds
// plane 0, the other planes right after it.
void writeImageJOnePage(const std::string& path, const storedVolume& v, bool bigEndian, float spacing, float resolution)
{
    std::vector<unsigned char> file;
    auto put = [&](std::uint64_t value, int bytes) {
        for (int k = 0; k < bytes; ++k)
            file.push_back(static_cast<unsigned char>(value >> 8 * (bigEndian ? bytes - 1 - k : k)));
    };
    const std::string description = "ImageJ=1.54f\nimages=" + std::to_string(nz) + "\nslices=" +
                                    std::to_string(nz) + "\nunit=micron\nspacing=" + std::to_string(spacing) +
                                    "\nloop=false\n";
    const std::uint32_t descriptionAt = 8, descriptionBytes = std::uint32_t(description.size() + 1);
    const std::uint32_t rationalAt = descriptionAt + descriptionBytes + (descriptionBytes & 1);
    const std::uint32_t ifdAt = rationalAt + 8, entries = 14;
    const std::uint32_t dataAt = ifdAt + 2 + 12 * entries + 4;
    const unsigned char order = bigEndian ? 'M' : 'I';
    file.insert(file.end(), {order, order});
    put(42, 2);
    put(ifdAt, 4);
    file.insert(file.end(), description.begin(), description.end());
    file.resize(rationalAt, 0);
    put(std::uint32_t(resolution * 1000), 4);
    put(1000, 4);
    put(entries, 2);
    auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
        put(tag, 2);
        put(type, 2);
        put(count, 4);
        if (type == 3 && count == 1) {  // a SHORT sits in the first two bytes of the value field
            put(value, 2);
            put(0, 2);
        } else {
            put(value, 4);
        }
    };
    entry(256, 4, 1, nx);
    entry(257, 4, 1, ny);
    entry(258, 3, 1, 8 * std::uint32_t(elementBytes(v.type)));
    entry(259, 3, 1, 1);
    entry(262, 3, 1, 1);
    entry(270, 2, descriptionBytes, descriptionAt);
    entry(273, 4, 1, dataAt);
    entry(277, 3, 1, 1);
    entry(278, 4, 1, ny);
    entry(279, 4, 1, std::uint32_t(planeSize * elementBytes(v.type)));
    entry(282, 5, 1, rationalAt);
    entry(283, 5, 1, rationalAt);
    entry(296, 3, 1, 1);
    entry(339, 3, 1, sampleFormat(v.type));
    put(0, 4);
    ASSERT_EQ(file.size(), dataAt);
    const std::size_t element = elementBytes(v.type);
    for (std::size_t i = 0; i < v.bytes.size(); i += element)
        for (std::size_t k = 0; k < element; ++k)
            file.push_back(v.bytes[i + (bigEndian ? element - 1 - k : k)]);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
}

// Overwrites the value of one tag of the first page of a classic little-endian TIFF, in the width
// the writer gave it: a damaged or hostile file made from a good one.
void patchFirstPageTag(const std::string& path, std::uint16_t tag, std::uint32_t value)
{
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    auto get = [&](std::uint64_t at, int bytes) {
        unsigned char b[4] = {};
        file.seekg(std::streamoff(at));
        file.read(reinterpret_cast<char*>(b), bytes);
        return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
    };
    const std::uint32_t ifd = get(4, 4), entries = get(ifd, 2);
    for (std::uint32_t k = 0; k < entries; ++k) {
        const std::uint64_t entry = ifd + 2 + 12 * k;
        if (get(entry, 2) != tag)
            continue;
        const int bytes = get(entry + 2, 2) == 3 ? 2 : 4;  // SHORT or LONG
        const unsigned char b[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                    static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
        file.seekp(std::streamoff(entry + 8));
        file.write(reinterpret_cast<const char*>(b), bytes);
        return;
    }
    ADD_FAILURE() << "no tag " << tag << " in " << path;
}

std::string imageJDescription(const std::string& extra)
{
    return "ImageJ=1.53t\nimages=" + std::to_string(nz) + "\n" + extra + "slices=" + std::to_string(nz) +
           "\nunit=micron\nspacing=2.5\nloop=false\n";
}

std::string omeDescription(const std::string& images)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<OME xmlns=\"http://www.openmicroscopy.org/Schemas/OME/2016-06\">" +
           images + "</OME>";
}

std::string omeImage(int sizeC, std::uint32_t sizeZ = nz)
{
    return "<Image ID=\"Image:0\"><Pixels ID=\"Pixels:0\" DimensionOrder=\"XYZCT\" Type=\"int16\" SizeX=\"" +
           std::to_string(nx) + "\" SizeY=\"" + std::to_string(ny) + "\" SizeZ=\"" + std::to_string(sizeZ) +
           "\" SizeC=\"" + std::to_string(sizeC) +
           "\" SizeT=\"1\" PhysicalSizeX=\"0.2\" PhysicalSizeY=\"0.3\" PhysicalSizeZ=\"1.5\">"
           "<Channel ID=\"Channel:0:0\" SamplesPerPixel=\"1\"/><TiffData IFD=\"0\" PlaneCount=\"" +
           std::to_string(sizeZ) + "\"/></Pixels></Image>";
}

struct tiffInput {
    const char* name;
    elementType type;
    std::function<void(const std::string&, const storedVolume&)> write;
    float voxelSize[3];
    std::string warning = {};  // what the one "WARNING: " line on opening says; empty: no warning
};

void PrintTo(const tiffInput& input, std::ostream* os)
{
    *os << input.name;
}

class tiffInputs : public ::testing::TestWithParam<tiffInput> {};

std::vector<float> readAll(tarvane::volumeReader& reader)
{
    std::vector<float> values(volumeSize);
    reader.readPlanes(0, nz, values.data());
    return values;
}

TEST_P(tiffInputs, readToTheValuesOfTheSameDataInVxs)
{
    const tiffInput& input = GetParam();
    scratchDirectory dir;
    const storedVolume volume = makeVolume(input.type);
    const std::string tiff = dir.path() + "/volume.tif", vxs = dir.path() + "/volume.vxs";
    input.write(tiff, volume);
    writeVxs(vxs, volume, input.voxelSize);

    for (const std::string& path : {tiff, vxs}) {
        SCOPED_TRACE(path);
        ::testing::internal::CaptureStdout();
        tarvane::volumeReader reader(path);
        const std::string printed = ::testing::internal::GetCapturedStdout();
        if (path == vxs || input.warning.empty())
            EXPECT_EQ(printed, "");
        else
            EXPECT_EQ(printed, "WARNING: " + path + ": " + input.warning + "\n");
        const tarvane::volumeInfo& info = reader.info();
        EXPECT_EQ(info.format, path == tiff ? tarvane::volumeFormat::tiff : tarvane::volumeFormat::vxs);
        EXPECT_EQ(info.dims[0], nx);
        EXPECT_EQ(info.dims[1], ny);
        EXPECT_EQ(info.dims[2], nz);
        EXPECT_EQ(info.type, input.type);
        for (int d = 0; d < 3; ++d)
            EXPECT_FLOAT_EQ(info.voxelSize[d], input.voxelSize[d]) << "dimension " << d;

        const std::vector<float> whole = readAll(reader);
        for (std::uint64_t i = 0; i < volumeSize; ++i)
            ASSERT_EQ(whole[i], static_cast<float>(volume.values[i])) << "element " << i;

        std::vector<double> planes(3 * planeSize);
        reader.readPlanes(1, 4, planes.data());
        for (std::uint64_t i = 0; i < planes.size(); ++i)
            ASSERT_EQ(planes[i], volume.values[planeSize + i]) << "element " << i << " of planes 1 to 3";

        std::vector<float> lastPlane(planeSize);
        tarvane::readVolumePlanes(path, nz - 1, nz, lastPlane.data());
        EXPECT_TRUE(std::equal(lastPlane.begin(), lastPlane.end(), whole.end() - planeSize));

        // A box across block borders on every axis.
        const std::uint32_t lower[3] = {3, 5, 1}, upper[3] = {29, 20, 4};
        std::vector<double> box(26 * 15 * 3);
        reader.readRegion(lower, upper, box.data());
        std::size_t k = 0;
        for (std::uint32_t z = lower[2]; z < upper[2]; ++z)
            for (std::uint32_t y = lower[1]; y < upper[1]; ++y)
                for (std::uint32_t x = lower[0]; x < upper[0]; ++x, ++k)
                    ASSERT_EQ(box[k], volume.values[x + nx * (y + ny * z)]) << "voxel " << x << " " << y << " " << z;
    }
}

INSTANTIATE_TEST_SUITE_P(
    volumeFile, tiffInputs,
    ::testing::Values(
        tiffInput{"ImageJStackUint16", elementType::uint16,
                  [](const std::string& p, const storedVolume& v) {
                      writeTiffPages(p, v, {"w", 0, 5, COMPRESSION_NONE, imageJDescription(""), 2.5f, 2.5f});
                  },
                  {0.4f, 0.4f, 2.5f}},
        tiffInput{"BigTiffFloat32", elementType::float32,
                  [](const std::string& p, const storedVolume& v) {
                      writeTiffPages(p, v, {"w8", 0, ny, COMPRESSION_ADOBE_DEFLATE, "", 4.0f, 2.0f});
                  },
                  {0.25f, 0.5f, 1.0f}},
        tiffInput{"OmeTiffInt16", elementType::int16,
                  [](const std::string& p, const storedVolume& v) {
                      writeTiffPages(p, v, {"w", 0, 7, COMPRESSION_NONE, omeDescription(omeImage(1)), 0, 0});
                  },
                  {0.2f, 0.3f, 1.5f}},
        tiffInput{"TiledUint8", elementType::uint8,
                  [](const std::string& p, const storedVolume& v) {
                      writeTiffPages(p, v, {"w", 16, 0, COMPRESSION_LZW, "", 0, 0});
                  },
                  {1.0f, 1.0f, 1.0f}},
        tiffInput{"BigEndianFloat64", elementType::float64,
                  [](const std::string& p, const storedVolume& v) {
                      writeTiffPages(p, v, {"wb", 0, 2, COMPRESSION_LZW, imageJDescription(""), 0.5f, 0.5f});
                  },
                  {2.0f, 2.0f, 2.5f}},
        tiffInput{"ImageJOnePageLittleEndian", elementType::uint16,
                  [](const std::string& p, const storedVolume& v) { writeImageJOnePage(p, v, false, 3.0f, 5.0f); },
                  {0.2f, 0.2f, 3.0f}},
        tiffInput{"ImageJOnePageBigEndian", elementType::float32,
                  [](const std::string& p, const storedVolume& v) { writeImageJOnePage(p, v, true, 0.5f, 0.25f); },
                  {4.0f, 4.0f, 0.5f}},
        // What tifffile.imwrite(f, volume, imagej=True) writes for a 3-D array: its first axis as channels.
        tiffInput{"ImageJChannelsOnly", elementType::uint16,
                  [](const std::string& p, const storedVolume& v) {
                      writeTiffPages(p, v, {"w", 0, ny, COMPRESSION_NONE,
                                            "ImageJ=1.11a\nimages=5\nchannels=5\nhyperstack=true\nmode=grayscale",
                                            0, 0});
                  },
                  {1.0f, 1.0f, 1.0f},
                  "its ImageJ description gives 5 channels and no z planes; the channels are read as z planes"},
        tiffInput{"ImageJFramesOnly", elementType::float32,
                  [](const std::string& p, const storedVolume& v) {
                      writeTiffPages(p, v, {"w", 0, ny, COMPRESSION_NONE,
                                            "ImageJ=1.53t\nimages=5\nframes=5\nspacing=2\nloop=false\n", 0, 0});
                  },
                  {1.0f, 1.0f, 2.0f},
                  "its ImageJ description gives 5 frames and no z planes; the frames are read as z planes"}),
    [](const ::testing::TestParamInfo<tiffInput>& info) { return std::string(info.param.name); });

// A voxel size is stated in micrometres by a length unit only: ImageJ's unit (its sizes in that
// unit), OME's physical sizes (micrometres unless their unit says otherwise) or a plain TIFF's
// resolution per centimetre; without one the sizes are read as they are and state nothing.
TEST(volumeFile, voxelSizeIsStatedInMicrometresByALengthUnitOnly)
{
    const std::string ome = "<Image ID=\"Image:0\"><Pixels SizeX=\"" +
                            std::to_string(nx) + "\" SizeY=\"" + std::to_string(ny) + "\" SizeZ=\"" +
                            std::to_string(nz) + "\" SizeC=\"1\" SizeT=\"1\" ";
    const struct {
        const char* name;
        std::string description;
        float resolution;  // pixels per unit along x and y; 0: no tags
        std::uint16_t resolutionUnit;
        std::array<float, 3> voxelSize;
        bool stated;
    } cases[] = {
        {"ImageJ microns", imageJDescription(""), 2.5f, RESUNIT_NONE, {0.4f, 0.4f, 2.5f}, true},
        {"ImageJ escaped micro sign", "ImageJ=1.53t\nimages=5\nslices=5\nunit=\\u00B5m\nspacing=2\n", 5.0f,
         RESUNIT_NONE, {0.2f, 0.2f, 2.0f}, true},
        {"ImageJ nanometres", "ImageJ=1.53t\nimages=5\nslices=5\nunit=nm\nspacing=500\n", 0.005f, RESUNIT_NONE,
         {0.2f, 0.2f, 0.5f}, true},
        {"ImageJ pixels", "ImageJ=1.53t\nimages=5\nslices=5\nunit=pixel\nspacing=2\n", 0.5f, RESUNIT_NONE,
         {2.0f, 2.0f, 2.0f}, false},
        {"ImageJ without unit", "ImageJ=1.53t\nimages=5\nslices=5\nspacing=2\n", 0, RESUNIT_NONE,
         {1.0f, 1.0f, 2.0f}, false},
        {"OME micrometres", omeDescription(ome + "PhysicalSizeX=\"0.2\" PhysicalSizeY=\"0.3\" PhysicalSizeZ=\"1.5\"/></Image>"),
         0, RESUNIT_NONE, {0.2f, 0.3f, 1.5f}, true},
        {"OME nanometres", omeDescription(ome + "PhysicalSizeX=\"200\" PhysicalSizeXUnit=\"nm\" "
                                                "PhysicalSizeY=\"200\" PhysicalSizeYUnit=\"nm\"/></Image>"),
         0, RESUNIT_NONE, {0.2f, 0.2f, 1.0f}, true},
        {"OME without sizes", omeDescription(ome + "/></Image>"), 0, RESUNIT_NONE, {1.0f, 1.0f, 1.0f}, false},
        {"plain per centimetre", "", 25000.0f, RESUNIT_CENTIMETER, {0.4f, 0.4f, 1.0f}, true},
        {"plain per inch", "", 72.0f, RESUNIT_INCH, {1.0f / 72.0f, 1.0f / 72.0f, 1.0f}, false},
        {"plain without unit", "", 4.0f, RESUNIT_NONE, {0.25f, 0.25f, 1.0f}, false},
    };
    for (const auto& c : cases) {
        scratchDirectory dir;
        const std::string path = dir.path() + "/volume.tif";
        writeTiffPages(path, makeVolume(elementType::uint16),
                       {"w", 0, ny, COMPRESSION_NONE, c.description, c.resolution, c.resolution, c.resolutionUnit});
        const tarvane::volumeInfo info = tarvane::readVolumeInfo(path);
        EXPECT_EQ(info.voxelSizeStated, c.stated) << c.name;
        for (int d = 0; d < 3; ++d)
            EXPECT_NEAR(info.voxelSize[d], c.voxelSize[d], 1e-6f * c.voxelSize[d]) << c.name << " axis " << d;
    }
}

// The status and line of the failure that body throws.
std::pair<tarvane::status, std::string> failureOf(const std::function<void()>& body)
{
    try {
        body();
    } catch (const tarvane::error& e) {
        return {e.status(), e.what()};
    }
    return {tarvane::status::success, "no failure"};
}

struct refusedInput {
    const char* name;
    std::function<void(const std::string&)> write;
    const char* why;  // empty: the file is neither format
};

// Writes a stack of the fixture's planes whose first page carries description.
std::function<void(const std::string&)> stackDescribedAs(elementType type, const std::string& description)
{
    return [=](const std::string& p) {
        writeTiffPages(p, makeVolume(type), {"w", 0, ny, COMPRESSION_NONE, description, 0, 0});
    };
}

void PrintTo(const refusedInput& input, std::ostream* os)
{
    *os << input.name;
}

class refusedInputs : public ::testing::TestWithParam<refusedInput> {};

std::size_t openDescriptors()
{
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                  std::filesystem::directory_iterator{}));
}

// Refused, when opened or read, with one line naming the file and the reason, holding no descriptor afterwards (a
// program reading many files, as napari or a Dask worker does, would run out).
TEST_P(refusedInputs, areRefusedNamingTheFile)
{
    scratchDirectory dir;
    const std::string path = dir.path() + "/input.tif";
    GetParam().write(path);
    const std::size_t descriptors = openDescriptors();
    testing::internal::CaptureStdout();
    const auto [status, line] = failureOf([&] {
        tarvane::volumeReader reader(path);
        std::vector<float> values(reader.info().planeElements() * reader.info().dims[2]);
        reader.readPlanes(0, reader.info().dims[2], values.data());
    });
    // The reason travels in the error: nothing is printed on the way.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(openDescriptors(), descriptors);
    EXPECT_EQ(status, tarvane::status::unusableInput);
    const std::string why = GetParam().why;
    if (why.empty())
        EXPECT_EQ(line, "ERROR: " + path + " is neither a vxs nor a TIFF file");
    else
        EXPECT_EQ(line.rfind("ERROR: cannot read " + path + ": ", 0), 0u) << line;
    EXPECT_NE(line.find(why), std::string::npos) << line;
    if (!why.empty())
        EXPECT_EQ(line.find(why), line.rfind(why)) << "the reason once: " << line;
}

// A vxs file whose last blocks are overwritten: its header is whole, its bzip2 data is not.
void writeDamagedVxs(const std::string& path)
{
    const float voxel[3] = {1.0f, 1.0f, 1.0f};
    writeVxs(path, makeVolume(elementType::float32), voxel);
    std::string bytes = readWholeFile(path);
    std::fill(bytes.end() - 200, bytes.end() - 8, '\x55');
    std::ofstream(path, std::ios::binary) << bytes;
}

// A vxs file whose offset table puts its first block far past the end of the file (the table
// starts at byte 319): recognised as vxs, refused by the header reader.
void writeDamagedVxsHeader(const std::string& path)
{
    const float voxel[3] = {1.0f, 1.0f, 1.0f};
    writeVxs(path, makeVolume(elementType::float32), voxel);
    std::string bytes = readWholeFile(path);
    std::fill(bytes.begin() + 319, bytes.begin() + 327, '\xff');
    std::ofstream(path, std::ios::binary) << bytes;
}

// A vxs file whose header names a compression the format does not have (byte 42).
void writeUnknownCompressionVxs(const std::string& path)
{
    const float voxel[3] = {1.0f, 1.0f, 1.0f};
    writeVxs(path, makeVolume(elementType::float32), voxel);
    std::string bytes = readWholeFile(path);
    bytes[42] = 77;
    std::ofstream(path, std::ios::binary) << bytes;
}

void writeRgb(const std::string& path)
{
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 4u);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 2u);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, std::uint16_t(8));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, std::uint16_t(3));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    std::vector<unsigned char> pixels(4 * 2 * 3, 100);
    ASSERT_GE(TIFFWriteEncodedStrip(tif, 0, pixels.data(), tmsize_t(pixels.size())), 0);
    TIFFClose(tif);
}

INSTANTIATE_TEST_SUITE_P(
    volumeFile, refusedInputs,
    ::testing::Values(
        refusedInput{"TextFile", [](const std::string& p) { std::ofstream(p) << "x y z\n1 2 3\n"; }, ""},
        refusedInput{"EmptyFile", [](const std::string& p) { std::ofstream{p}; }, ""},
        refusedInput{"Missing", [](const std::string&) {}, "No such file"},
        refusedInput{"Rgb", writeRgb, "3 samples per pixel"},
        refusedInput{"DamagedVxsHeader", writeDamagedVxsHeader,
                     " has a damaged header: block 0 runs past the end of the file"},
        refusedInput{"DamagedVxsBlock", writeDamagedVxs, ": workerfunc: uncompressing data at block "},
        // Each of its blocks refuses alike; the line gives the reason once.
        refusedInput{"UnknownVxsCompression", writeUnknownCompressionVxs,
                     ": workerfunc: decompression type not implemented"},
        refusedInput{"ImageJTwoChannels",
                     stackDescribedAs(elementType::uint16, imageJDescription("channels=2\n")),
                     "channels=2"},
        refusedInput{"OmeTwoImages",
                     stackDescribedAs(elementType::int16, omeDescription(omeImage(1) + omeImage(1))),
                     "2 images"},
        refusedInput{"OmeTwoChannels",
                     stackDescribedAs(elementType::int16, omeDescription(omeImage(2))),
                     "SizeC=2"},
        refusedInput{"MorePlanesDescribedThanPages",
                     stackDescribedAs(elementType::uint16, "ImageJ=1.53t\nimages=9\nslices=9\n"),
                     "gives 9 planes but it holds 5 pages"},
        refusedInput{"FewerPlanesDescribedThanPages",
                     stackDescribedAs(elementType::uint16, "ImageJ=1.53t\nimages=3\n"),
                     "gives 3 planes but it holds 5 pages"},
        refusedInput{"OmeSizeZBelowPages",
                     stackDescribedAs(elementType::int16, omeDescription(omeImage(1, 2))),
                     "gives 2 planes but it holds 5 pages"},
        refusedInput{"ImagesAgainstSlices",
                     stackDescribedAs(elementType::uint16, "ImageJ=1.53t\nimages=10\nslices=5\n"),
                     "images=10 but 5 planes"},
        refusedInput{"StripAtOffsetZero",
                     [](const std::string& p) {
                         writeTiffPages(p, makeVolume(elementType::uint16), {"w", 0, ny, COMPRESSION_NONE, "", 0, 0});
                         patchFirstPageTag(p, TIFFTAG_STRIPOFFSETS, 0);
                     },
                     "strip 0 of page 0 lies outside the file (offset 0"},
        refusedInput{"StripBeyondTheEnd",
                     [](const std::string& p) {
                         writeTiffPages(p, makeVolume(elementType::uint16), {"w", 0, ny, COMPRESSION_NONE, "", 0, 0});
                         patchFirstPageTag(p, TIFFTAG_STRIPOFFSETS, 1u << 30);
                     },
                     "strip 0 of page 0 lies outside the file (offset 1073741824"},
        refusedInput{"TileFarBeyondTheImage",
                     [](const std::string& p) {
                         writeTiffPages(p, makeVolume(elementType::uint16), {"w", 16, 0, COMPRESSION_NONE, "", 0, 0});
                         patchFirstPageTag(p, TIFFTAG_TILEWIDTH, 65520);
                         patchFirstPageTag(p, TIFFTAG_TILELENGTH, 65520);
                     },
                     "has tiles of 65520 x 65520 for an image of 40 x 24"},
        refusedInput{"Fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
                     "not a regular file"}),
    [](const ::testing::TestParamInfo<refusedInput>& info) { return std::string(info.param.name); });

TEST(volumeFile, planesOutsideTheVolumeAreRefused)
{
    scratchDirectory dir;
    const std::string path = dir.path() + "/volume.vxs";
    const float voxel[3] = {1, 1, 1};
    writeVxs(path, makeVolume(elementType::uint8), voxel);
    tarvane::volumeReader reader(path);
    std::vector<float> out(10 * planeSize);
    EXPECT_EQ(failureOf([&] { reader.readPlanes(3, nz + 1, out.data()); }).first, tarvane::status::unusableInput);
    EXPECT_EQ(failureOf([&] { reader.readPlanes(3, 2, out.data()); }).first, tarvane::status::unusableInput);
}

// Stored values as ImageJ and tifffile see them: the type's nearest value, clamped.
double storedExpectation(elementType type, double value)
{
    if (type == elementType::float32)
        return static_cast<double>(static_cast<float>(value));
    const double rounded = std::nearbyint(value);
    return rounded < 0 ? 0 : rounded > 65535 ? 65535 : rounded;
}

// Values beyond uint16 at both ends, halves, and fractions.
std::vector<float> resultValues()
{
    std::vector<float> values(volumeSize);
    for (std::uint64_t i = 0; i < volumeSize; ++i)
        values[i] = static_cast<float>(double(i % 1013) * 70.25 - 400.5);
    return values;
}

tarvane::volumeInfo resultLayout(tarvane::volumeFormat format, elementType type, std::array<float, 3> voxelSize)
{
    tarvane::volumeInfo layout;
    layout.format = format;
    layout.type = type;
    layout.dims[0] = nx;
    layout.dims[1] = ny;
    layout.dims[2] = nz;
    std::copy(voxelSize.begin(), voxelSize.end(), layout.voxelSize);
    layout.voxelSizeStated = true;
    return layout;
}

class tiffResults : public ::testing::TestWithParam<elementType> {};

TEST_P(tiffResults, readBackByTifffileAsAnImageJStackWithItsVoxelSize)
{
    scratchDirectory dir;
    const std::string path = dir.path() + "/result.tif";
    const std::vector<float> values = resultValues();
    const tarvane::volumeInfo layout = resultLayout(tarvane::volumeFormat::tiff, GetParam(), {0.4f, 0.5f, 2.5f});
    {
        // Two plane ranges, as a streaming caller writes them.
        tarvane::volumeWriter writer(path, layout, tarvane::volumeCompression::none);
        writer.writePlanes(values.data(), 2);
        writer.writePlanes(values.data() + 2 * planeSize, nz - 2);
        writer.finish();
    }
    const tifffileRead read = readWithTifffile(
        path,
        "a.shape, a.dtype, len(t.pages), t.is_imagej, m['images'], m['slices'], m['unit'], "
        "'%g %g %g' % (m['spacing'], x[0] / x[1], y[0] / y[1]), "
        // The planes as one run of bytes, as ImageJ reads a stack of images=N.
        "all(p.dataoffsets == (t.pages[0].dataoffsets[0] + k * p.databytecounts[0],) "
        "for k, p in enumerate(t.pages))",
        dir.path());
    ASSERT_EQ(read.run.status, 0) << read.run.out << read.run.err;
    const std::string dtype = GetParam() == elementType::float32 ? "float32" : "uint16";
    EXPECT_EQ(read.run.out, "(5, 24, 40) " + dtype + " 5 True 5 5 micron 2.5 2.5 2 True\n");

    ASSERT_EQ(read.values.size(), volumeSize);
    for (std::uint64_t i = 0; i < volumeSize; ++i)
        ASSERT_EQ(read.values[i], storedExpectation(GetParam(), values[i]))
            << "element " << i << ", written " << values[i];
}

INSTANTIATE_TEST_SUITE_P(volumeFile, tiffResults, ::testing::Values(elementType::float32, elementType::uint16),
                         [](const ::testing::TestParamInfo<elementType>& info) {
                             return std::string(tarvane::elementTypeName(info.param));
                         });

// Stacks past classic TIFF offsets, tried with a limit of two planes: uncompressed in ImageJ's
// one-directory layout, compressed as BigTIFF; both read whole by tifffile and by this reader.
TEST(volumeFile, stacksPastClassicOffsetsReadWhole)
{
    const struct {
        tarvane::volumeCompression compression;
        const char* tifffileSees;
    } layouts[] = {
        {tarvane::volumeCompression::none, "(5, 24, 40) 1 False 5\n"},
        {tarvane::volumeCompression::zlib, "(5, 24, 40) 5 True 5\n"},
    };
    const std::vector<float> values = resultValues();
    const tarvane::volumeInfo layout =
        resultLayout(tarvane::volumeFormat::tiff, elementType::float32, {0.5f, 0.5f, 2.0f});
    for (const auto& l : layouts) {
        scratchDirectory dir;
        const std::string path = dir.path() + "/large.tif";
        auto writer = tarvane::createTiffWriter(path, layout, l.compression, std::nullopt, 2 * planeSize * 4);
        for (std::uint32_t z = 0; z < nz; ++z) {
            std::memcpy(writer->planeRoom(1), values.data() + z * planeSize, planeSize * 4);
            writer->storePlanes(1);
        }
        writer->finish();
        const tifffileRead read =
            readWithTifffile(path, "a.shape, len(t.pages), t.is_bigtiff, m['images']", dir.path());
        ASSERT_EQ(read.run.status, 0) << read.run.out << read.run.err;
        EXPECT_EQ(read.run.out, l.tifffileSees);
        EXPECT_TRUE(std::equal(values.begin(), values.end(), read.values.begin(), read.values.end()));
        std::vector<float> ours(volumeSize);
        tarvane::readVolumePlanes(path, 0, nz, ours.data());
        EXPECT_EQ(ours, values);
    }
}

TEST(volumeFile, vxsResultHoldsTheTypeCodecAndVoxelSizeAsked)
{
    scratchDirectory dir;
    const std::string path = dir.path() + "/result.vxs";
    const std::vector<float> values = resultValues();
    tarvane::volumeInfo layout = resultLayout(tarvane::volumeFormat::vxs, elementType::uint16, {1.0f, 1.0f, 3.5f});
    layout.metadata = "scale=16384;Imin=-1;Imax=2";
    tarvane::volumeWriter writer(path, layout, tarvane::volumeCompression::zlib);
    writer.writePlanes(values.data(), nz);
    writer.finish();
    EXPECT_EQ(tarvane::readVolumeInfo(path).metadata, layout.metadata);

    vxs_imageIO io(path);
    ASSERT_EQ(io.header.readHeader(path), 0);
    EXPECT_EQ(io.header.dataType, 1);
    EXPECT_EQ(io.header.compressionType, 2);
    EXPECT_EQ(io.header.voxelSize[2], 3.5f);
    std::vector<std::uint16_t> stored(volumeSize);
    vxs_ROI roi;
    roi.setFullImage(io.header.dims);
    ASSERT_EQ(io.readImage(stored.data(), roi, 1), 0);
    for (std::uint64_t i = 0; i < volumeSize; ++i)
        ASSERT_EQ(stored[i], storedExpectation(elementType::uint16, values[i])) << "element " << i;
}

class replacedFiles : public ::testing::TestWithParam<tarvane::volumeFormat> {};

TEST_P(replacedFiles, stayAsTheyWereWhenAWriteDoesNotFinish)
{
    scratchDirectory dir;
    const std::string path = dir.write(GetParam() == tarvane::volumeFormat::vxs ? "out.vxs" : "out.tif", "previous");
    const std::vector<float> values = resultValues();
    const tarvane::volumeInfo layout = resultLayout(GetParam(), elementType::float32, {1.0f, 1.0f, 1.0f});
    {
        tarvane::volumeWriter writer(path, layout, tarvane::defaultCompression(GetParam()));
        writer.writePlanes(values.data(), 2);
        const auto tooMany = failureOf([&] { writer.writePlanes(values.data(), nz - 1); });
        EXPECT_EQ(tooMany.first, tarvane::status::refusedData) << tooMany.second;
        const auto unfinished = failureOf([&] { writer.finish(); });
        EXPECT_EQ(unfinished.first, tarvane::status::refusedData);
        EXPECT_NE(unfinished.second.find("only 2 of 5 planes"), std::string::npos) << unfinished.second;
    }
    EXPECT_EQ(readWholeFile(path), "previous");
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();

    tarvane::writeVolume(path, layout, values.data());
    std::vector<float> read(volumeSize);
    tarvane::readVolumePlanes(path, 0, nz, read.data());
    EXPECT_EQ(read, values);
}

std::vector<std::string> temporariesIn(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().find(".tmp-") != std::string::npos)
            names.push_back(entry.path().filename().string());
    return names;
}

// Two threads of one process writing the same name: the file holds one of the two volumes whole.
TEST_P(replacedFiles, concurrentWritersOfOneNameLeaveOneWholeVolume)
{
    scratchDirectory dir;
    const std::string path = dir.path() + (GetParam() == tarvane::volumeFormat::vxs ? "/out.vxs" : "/out.tif");
    const tarvane::volumeInfo layout = resultLayout(GetParam(), elementType::float32, {1.0f, 1.0f, 1.0f});
    std::vector<float> volumes[2] = {resultValues(), resultValues()};
    for (float& v : volumes[1])
        v += 5000.0f;
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<std::thread> writers;
        for (const std::vector<float>& volume : volumes)
            writers.emplace_back([&] {
                tarvane::volumeWriter writer(path, layout, tarvane::volumeCompression::none);
                for (std::uint32_t z = 0; z < nz; ++z)
                    writer.writePlanes(volume.data() + z * planeSize, 1);
                writer.finish();
            });
        for (std::thread& t : writers)
            t.join();
        std::vector<float> read(volumeSize);
        tarvane::readVolumePlanes(path, 0, nz, read.data());
        ASSERT_TRUE(read == volumes[0] || read == volumes[1]) << "trial " << trial;
    }
    EXPECT_TRUE(temporariesIn(dir.path()).empty());
}

// SIGINT or SIGTERM in the middle of a write: the temporary goes, the previous file stays, and the
// process still ends by that signal.
TEST_P(replacedFiles, aWriterEndedBySignalLeavesNoTemporary)
{
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        scratchDirectory dir;
        const std::string path =
            dir.write(GetParam() == tarvane::volumeFormat::vxs ? "out.vxs" : "out.tif", "previous");
        const std::vector<float> values = resultValues();
        const tarvane::volumeInfo layout = resultLayout(GetParam(), elementType::float32, {1.0f, 1.0f, 1.0f});
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            tarvane::volumeWriter writer(path, layout, tarvane::volumeCompression::none);
            writer.writePlanes(values.data(), 2);
            std::raise(signal);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        EXPECT_EQ(readWholeFile(path), "previous");
        EXPECT_TRUE(temporariesIn(dir.path()).empty()) << temporariesIn(dir.path())[0];
    }
}

INSTANTIATE_TEST_SUITE_P(volumeFile, replacedFiles,
                         ::testing::Values(tarvane::volumeFormat::vxs, tarvane::volumeFormat::tiff),
                         [](const ::testing::TestParamInfo<tarvane::volumeFormat>& info) {
                             return std::string(info.param == tarvane::volumeFormat::vxs ? "vxs" : "tiff");
                         });

// Layouts whose files no reader would open again are refused before any file is made.
TEST(volumeFile, layoutsTheReadersWouldRefuseAreNotWritten)
{
    const struct {
        std::array<std::uint32_t, 3> dims;
        std::array<float, 3> voxelSize;
        const char* why;
    } layouts[] = {
        {{4, 3, 0}, {1, 1, 1}, "a volume extent is 0"},
        {{4, 3, 2}, {NAN, 1, 1}, "the voxel size along x is nan, not a positive number"},
        {{4, 3, 2}, {1, 0, 1}, "the voxel size along y is 0, not a positive number"},
        {{4, 3, 2}, {1, 1, -2.5f}, "the voxel size along z is -2.5, not a positive number"},
        {{4, 3, 2}, {1, 1, INFINITY}, "the voxel size along z is inf, not a positive number"},
    };
    for (const tarvane::volumeFormat format : {tarvane::volumeFormat::vxs, tarvane::volumeFormat::tiff})
        for (const auto& l : layouts) {
            scratchDirectory dir;
            const std::string path = dir.path() + (format == tarvane::volumeFormat::vxs ? "/out.vxs" : "/out.tif");
            tarvane::volumeInfo layout;
            layout.format = format;
            std::copy(l.dims.begin(), l.dims.end(), layout.dims);
            std::copy(l.voxelSize.begin(), l.voxelSize.end(), layout.voxelSize);
            const auto [status, line] =
                failureOf([&] { tarvane::volumeWriter(path, layout, tarvane::volumeCompression::none); });
            EXPECT_EQ(status, tarvane::status::refusedData) << line;
            EXPECT_EQ(line, "ERROR: cannot write " + path + ": " + l.why);
            EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << path;
        }
}

TEST(volumeFile, outputNamesChooseTheFormat)
{
    EXPECT_EQ(tarvane::outputFormatOf("a/b.VXS"), tarvane::volumeFormat::vxs);
    EXPECT_EQ(tarvane::outputFormatOf("b.tif"), tarvane::volumeFormat::tiff);
    EXPECT_EQ(tarvane::outputFormatOf("b.Tiff"), tarvane::volumeFormat::tiff);
    EXPECT_EQ(failureOf([] { tarvane::outputFormatOf("b.raw"); }).first, tarvane::status::refusedData);
}

TEST(volumeFile, namesOfTypesAndCompressionsLeadBackToThem)
{
    for (int code = 0; code <= 9; ++code) {
        const auto type = static_cast<tarvane::elementType>(code);
        EXPECT_EQ(tarvane::elementTypeNamed(tarvane::elementTypeName(type)), type);
    }
    EXPECT_EQ(tarvane::elementTypeNamed("float16"), std::nullopt);
    EXPECT_EQ(tarvane::volumeCompressionNamed("none"), tarvane::volumeCompression::none);
    EXPECT_EQ(tarvane::volumeCompressionNamed("bzip2"), tarvane::volumeCompression::bzip2);
    EXPECT_EQ(tarvane::volumeCompressionNamed("zlib"), tarvane::volumeCompression::zlib);
    EXPECT_EQ(tarvane::volumeCompressionNamed("Zlib"), std::nullopt);
}

}  // namespace
