// View container against regions and files: region copies, reading whole files and regions (vxs
// and TIFF) with every element type converted by value, refusals, and the two debug writers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "backend/error.h"
#include "statusOf.h"
#include "views/multiviewImage.h"
#include "views/volumeFile.h"
#include "vxs_imageIO.h"

#include <tiffio.h>

namespace {

vxs_ROI region(std::uint32_t x0, std::uint32_t x1, std::uint32_t y0, std::uint32_t y1, std::uint32_t z0,
               std::uint32_t z1, std::uint32_t c1 = 0)
{
    vxs_ROI roi;
    const std::uint32_t lo[5] = {x0, y0, z0, 0, 0};
    const std::uint32_t hi[5] = {x1, y1, z1, c1, 0};
    for (int d = 0; d < 5; ++d) {
        roi.lowerBound[d] = lo[d];
        roi.upperBound[d] = hi[d];
    }
    return roi;
}

viewDims dims3(std::int64_t x, std::int64_t y, std::int64_t z)
{
    viewDims r;
    r.dims[0] = x;
    r.dims[1] = y;
    r.dims[2] = z;
    r.ndims = 3;
    return r;
}

std::vector<float> iota(std::size_t n)
{
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), 0.0f);
    return v;
}

TEST(multiviewImage, copyROIcopiesRowsAndAppendsOrReplaces)
{
    const std::vector<float> src = iota(4 * 3 * 2);
    multiviewImage<float> c;
    c.copyROI(src.data(), dims3(4, 3, 2), 3, -1, region(1, 2, 0, 1, 1, 1));
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c.device(0), nullptr);
    EXPECT_EQ(c.dims(0).ndims, 3);  // the z extent of 1 is recorded, not dropped
    EXPECT_EQ(c.dims(0).dims[0], 2);
    EXPECT_EQ(c.dims(0).dims[1], 2);
    EXPECT_EQ(c.dims(0).dims[2], 1);
    EXPECT_EQ(c.numElements(0), 4u);
    EXPECT_EQ(std::vector<float>(c.host(0), c.host(0) + 4), (std::vector<float>{13, 14, 17, 18}));

    // Replace view 0 with a full 3-D region: row order z outer, y inner.
    c.copyROI(src.data(), dims3(4, 3, 2), 3, 0, region(2, 3, 1, 2, 0, 1));
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c.dims(0).ndims, 3);
    EXPECT_EQ(c.numElements(0), 8u);
    EXPECT_EQ(std::vector<float>(c.host(0), c.host(0) + 8), (std::vector<float>{6, 7, 10, 11, 18, 19, 22, 23}));
}

TEST(multiviewImage, copyROIrefusals)
{
    const std::vector<float> src = iota(4 * 3 * 2 * 2);
    const struct {
        int srcNdims;
        int index;
        vxs_ROI roi;
        const char* message;
    } cases[] = {
        {2, -1, region(0, 1, 0, 1, 0, 1), "ERROR: multiviewImage<imgType>::copyROI: code is only ready for 3 dimensions"},
        {3, 0, region(0, 1, 0, 1, 0, 1),
         "ERROR: multiviewImage<imgType>::copyROI: trying to place image in a view that does not exist"},
        // Four extents above 1 do not fit the three-entry record.
        {3, -1, region(0, 1, 0, 1, 0, 1, 1),
         "ERROR: multiviewImage<imgType>::copyROI: region has more than three dimensions, which a view cannot store"},
    };
    for (const auto& c : cases) {
        multiviewImage<float> views;
        try {
            views.copyROI(src.data(), dims3(4, 3, 2), c.srcNdims, c.index, c.roi);
            ADD_FAILURE() << c.message;
        } catch (const tarvane::error& e) {
            EXPECT_EQ(e.status(), tarvane::status::refusedData);
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(views.size(), 0u) << c.message;
    }
}

std::string tempPath(const std::string& name)
{
    return testing::TempDir() + "views_test_" + name;
}

bool fileExists(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f != nullptr)
        std::fclose(f);
    return f != nullptr;
}

// Writes a file of the given element code holding raw element bytes.
void writeFixture(const std::string& path, int dataType, const std::uint32_t dims[5], const void* data)
{
    vxs_imageIO io(path);
    io.header.setFields(dims, dataType, nullptr, nullptr, 1, nullptr, 2);
    ASSERT_EQ(io.writeImage(data, 2), 0);
}

// Reads a file back as raw element bytes, with its header.
std::vector<unsigned char> readRaw(const std::string& path, vxs_image_header& header)
{
    vxs_imageIO io(path);
    EXPECT_EQ(io.header.readHeader(path), 0);
    header = io.header;
    std::vector<unsigned char> bytes(io.header.imageSizeInBytes());
    vxs_ROI roi;
    roi.setFullImage(io.header.dims);
    EXPECT_EQ(io.readImage(bytes.data(), roi, 2), 0);
    return bytes;
}

TEST(viewFiles, eightAndSixteenBitFilesConvertExactly)
{
    const std::uint32_t dims[5] = {10, 20, 30, 1, 1};
    const std::size_t n = 10 * 20 * 30;
    std::vector<std::uint8_t> bytes(n);
    std::vector<std::uint16_t> words(n);
    for (std::size_t k = 0; k < n; ++k) {
        bytes[k] = static_cast<std::uint8_t>(k * 7 % 256);
        words[k] = static_cast<std::uint16_t>(65535 - k * 37 % 65536);
    }
    const std::string p8 = tempPath("u8.vxs"), p16 = tempPath("u16.vxs");
    writeFixture(p8, 0, dims, bytes.data());
    writeFixture(p16, 1, dims, words.data());

    multiviewImage<float> c;
    c.readImage({p8}, -1);
    c.readImage({p16}, -1);
    ASSERT_EQ(c.size(), 2u);
    for (int v = 0; v < 2; ++v) {
        EXPECT_EQ(c.device(v), nullptr);
        EXPECT_EQ(c.dims(v).ndims, 3);
        EXPECT_EQ(c.dims(v).dims[0], 10);
        EXPECT_EQ(c.dims(v).dims[1], 20);
        EXPECT_EQ(c.dims(v).dims[2], 30);
    }
    for (std::size_t k = 0; k < n; ++k) {
        ASSERT_EQ(c.host(0)[k], static_cast<float>(bytes[k])) << k;
        ASSERT_EQ(c.host(1)[k], static_cast<float>(words[k])) << k;
    }
    EXPECT_EQ(c.host(1)[0], 65535.0f);
}

// Stored elements of type T for the values, as the file holds them.
template <class T>
std::vector<unsigned char> storedBytes(const std::vector<double>& values)
{
    std::vector<unsigned char> bytes(values.size() * sizeof(T));
    for (std::size_t k = 0; k < values.size(); ++k) {
        const T v = static_cast<T>(values[k]);
        std::memcpy(bytes.data() + k * sizeof(T), &v, sizeof(T));
    }
    return bytes;
}

TEST(viewFiles, everyElementTypeReadsByValue)
{
    const std::uint32_t dims[5] = {3, 2, 2, 1, 1};
    // Integers whose bit patterns as floats would be something else entirely (1065353216 is the
    // pattern of 1.0f), the ends of each range, negatives for the signed types.
    const struct {
        int code;
        std::vector<unsigned char> bytes;
        std::vector<double> values;
    } cases[] = {
        {0, storedBytes<std::uint8_t>({0, 1, 2, 7, 100, 128, 200, 254, 255, 3, 4, 5}), {0, 1, 2, 7, 100, 128, 200, 254, 255, 3, 4, 5}},
        {4, storedBytes<std::int8_t>({-128, -1, 0, 1, 127, 3, 4, 5, 6, 7, 8, 9}), {-128, -1, 0, 1, 127, 3, 4, 5, 6, 7, 8, 9}},
        {5, storedBytes<std::int16_t>({-32768, -1, 0, 1, 32767, 3, 4, 5, 6, 7, 8, 9}), {-32768, -1, 0, 1, 32767, 3, 4, 5, 6, 7, 8, 9}},
        {2, storedBytes<std::uint32_t>({1065353216, 4294967295.0, 0, 1, 16777216, 16777217, 4, 5, 6, 7, 8, 9}),
         {1065353216, 4294967295.0, 0, 1, 16777216, 16777217, 4, 5, 6, 7, 8, 9}},
        {6, storedBytes<std::int32_t>({1065353216, -2147483648.0, 2147483647, -1, 0, 1, 4, 5, 6, 7, 8, 9}),
         {1065353216, -2147483648.0, 2147483647, -1, 0, 1, 4, 5, 6, 7, 8, 9}},
        {3, storedBytes<std::uint64_t>({1e19, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), {1e19, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {7, storedBytes<std::int64_t>({-9e18, 9e18, -1, 0, 1, 4, 5, 6, 7, 8, 9, 10}), {-9e18, 9e18, -1, 0, 1, 4, 5, 6, 7, 8, 9, 10}},
        {9, storedBytes<double>({1.5, -2.25, 1e300, -1e-300, 0, 3, 4, 5, 6, 7, 8, 9}), {1.5, -2.25, 1e300, -1e-300, 0, 3, 4, 5, 6, 7, 8, 9}},
    };
    for (const auto& c : cases) {
        const std::string path = tempPath("type" + std::to_string(c.code) + ".vxs");
        writeFixture(path, c.code, dims, c.bytes.data());
        multiviewImage<float> views;
        views.readImage({path}, -1);
        for (std::size_t k = 0; k < c.values.size(); ++k)
            EXPECT_EQ(views.host(0)[k], static_cast<float>(c.values[k])) << "element code " << c.code << ", " << k;
    }
}

TEST(viewFiles, readRefusalsLeaveContainerUnchanged)
{
    const std::uint32_t dims[5] = {4, 3, 2, 1, 1};
    std::vector<std::uint8_t> bytes(24, 9);
    const std::string p = tempPath("small_u8.vxs");
    writeFixture(p, 0, dims, bytes.data());
    const std::uint32_t dims4[5] = {2, 2, 2, 2, 1};
    const std::string p4d = tempPath("four_d.vxs");
    writeFixture(p4d, 0, dims4, bytes.data());
    const std::string text = tempPath("notes.txt");
    std::FILE* f = std::fopen(text.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("neither of the two formats, whatever its name says\n", f);
    std::fclose(f);
    const std::string missing = tempPath("missing.vxs");

    struct refusal {
        std::string path;
        int index;
        int code;
        std::string message;
    };
    const refusal cases[] = {
        {p, 0, 3, "ERROR: multiviewImage<imgType>::readImage: trying to place image in a view that does not exist\n"},
        {missing, -1, 2, "ERROR: cannot read " + missing + ": No such file or directory\n"},
        {text, -1, 2, "ERROR: " + text + " is neither a vxs nor a TIFF file\n"},
        {p4d, -1, 2,
         "ERROR: cannot read " + p4d + ": it holds 2 channels and 1 time points; only single 3D volumes are read\n"},
    };
    for (const refusal& r : cases) {
        multiviewImage<float> c;
        testing::internal::CaptureStdout();
        EXPECT_EQ(statusOf([&] { c.readImage({r.path}, r.index); }), r.code) << r.path;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), r.message);
        EXPECT_EQ(c.size(), 0u) << r.path;
    }
}

TEST(viewFiles, readROIofRegionKeepsExtentsOfOne)
{
    const std::uint32_t dims[5] = {8, 5, 12, 1, 1};
    std::vector<std::uint16_t> words(8 * 5 * 12);
    for (std::size_t k = 0; k < words.size(); ++k)
        words[k] = static_cast<std::uint16_t>(k);
    const std::string p = tempPath("region_u16.vxs");
    writeFixture(p, 1, dims, words.data());

    vxs_ROI roi;
    const std::uint32_t lo[5] = {2, 3, 4, 0, 0}, hi[5] = {5, 3, 9, 0, 0};
    for (int d = 0; d < 5; ++d) {
        roi.lowerBound[d] = lo[d];
        roi.upperBound[d] = hi[d];
    }
    multiviewImage<float> c;
    c.readROI(p, -1, roi);
    // A y extent of 1 in the middle: z is kept, and the extents account for every element read.
    EXPECT_EQ(c.dims(0).ndims, 3);
    EXPECT_EQ(c.dims(0).dims[0], 4);
    EXPECT_EQ(c.dims(0).dims[1], 1);
    EXPECT_EQ(c.dims(0).dims[2], 6);
    EXPECT_EQ(c.numElements(0), 24u);
    for (std::uint32_t z = 4; z <= 9; ++z)
        for (std::uint32_t x = 2; x <= 5; ++x)
            ASSERT_EQ(c.host(0)[(x - 2) + 4 * (z - 4)], static_cast<float>(x + 8 * (3 + 5 * z)));

    std::int64_t extents[3] = {-1, -1, -1};
    getImageDimensionsFromHeader({p}, extents);
    EXPECT_EQ(extents[0], 8);
    EXPECT_EQ(extents[1], 5);
    EXPECT_EQ(extents[2], 12);
    testing::internal::CaptureStdout();
    EXPECT_EQ(statusOf([&] { getImageDimensionsFromHeader({tempPath("missing.vxs")}, extents); }), 2);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(extents[2], 12);
}

// A region of a zlib-compressed TIFF stack whose first plane is damaged: the region's planes are
// read (and only they, or the damage would refuse the read) into the rows a direct loop picks.
TEST(viewFiles, regionOfATiffStackReadsOnlyItsPlanes)
{
    const std::uint32_t nx = 9, ny = 7, nz = 5;
    std::vector<float> values(nx * ny * nz);
    for (std::size_t k = 0; k < values.size(); ++k)
        values[k] = 0.5f * static_cast<float>(k) - 20.0f;
    const std::string path = tempPath("region.tif");
    tarvane::volumeInfo layout;
    layout.format = tarvane::volumeFormat::tiff;
    layout.dims[0] = nx;
    layout.dims[1] = ny;
    layout.dims[2] = nz;
    {
        tarvane::volumeWriter writer(path, layout, tarvane::volumeCompression::zlib);
        writer.writePlanes(values.data(), nz);
        writer.finish();
    }
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    toff_t* offsets = nullptr;
    ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets));
    const long firstStrip = static_cast<long>(offsets[0]);
    TIFFClose(tif);
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fseek(f, firstStrip, SEEK_SET), 0);
    const unsigned char garbage[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    ASSERT_EQ(std::fwrite(garbage, 1, sizeof(garbage), f), sizeof(garbage));
    std::fclose(f);

    multiviewImage<float> c;
    testing::internal::CaptureStdout();
    EXPECT_EQ(statusOf([&] { c.readImage({path}, -1); }), tarvane::exitCode(tarvane::status::unusableInput));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("ERROR: cannot read " + path), std::string::npos);
    c.readROI(path, -1, region(2, 6, 1, 5, 2, 4));
    EXPECT_EQ(c.dims(0).ndims, 3);
    std::size_t next = 0;
    for (std::uint32_t z = 2; z <= 4; ++z)
        for (std::uint32_t y = 1; y <= 5; ++y)
            for (std::uint32_t x = 2; x <= 6; ++x)
                ASSERT_EQ(c.host(0)[next++], values[x + nx * (y + ny * z)]) << x << " " << y << " " << z;
    EXPECT_EQ(next, c.numElements(0));
}

std::unique_ptr<multiviewImage<float>> containerWith(const std::vector<float>& values, std::int64_t x, std::int64_t y,
                                                     std::int64_t z)
{
    auto c = std::make_unique<multiviewImage<float>>();
    c->resize(1);
    const std::int64_t d[3] = {x, y, z};
    c->setImage(0, values.data(), d);
    return c;
}

TEST(viewFiles, writeViewUINT16scalesAndRecordsTheScaling)
{
    struct scaleCase {
        std::vector<float> values;
        float scale;
        std::vector<std::uint16_t> stored;
        const char* metadata;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const scaleCase cases[] = {
        {{0, 1, 2, 3}, 100, {0, 33, 66, 100}, "scale=100.00000000;Imin=0.00000000;Imax=3.00000000"},
        {{5, 5, 5, 5}, 4096, {0, 0, 0, 0}, "scale=4096.00000000;Imin=5.00000000;Imax=5.00000000"},
        {{-1, nan, 1, 0}, 4096, {0, 0, 4096, 2048}, "scale=4096.00000000;Imin=-1.00000000;Imax=1.00000000"},
    };
    int k = 0;
    for (const scaleCase& sc : cases) {
        const std::unique_ptr<multiviewImage<float>> c = containerWith(sc.values, 2, 2, 1);
        const std::string p = tempPath("u16_out_" + std::to_string(k++) + ".vxs");
        c->writeViewUINT16(p, 0, sc.scale);
        vxs_image_header h;
        const std::vector<unsigned char> bytes = readRaw(p, h);
        EXPECT_EQ(h.dataType, 1);
        EXPECT_EQ(h.compressionType, 1);
        EXPECT_EQ(h.dims[0], 2u);
        EXPECT_EQ(h.dims[2], 1u);
        EXPECT_STREQ(h.metadata, sc.metadata);
        ASSERT_EQ(bytes.size(), 8u);
        for (int e = 0; e < 4; ++e)
            EXPECT_EQ(bytes[2 * e] | bytes[2 * e + 1] << 8, sc.stored[e]) << sc.metadata << " element " << e;
    }
}

TEST(viewFiles, writersSkipMissingViews)
{
    multiviewImage<float> c;
    c.resize(1);
    const std::string p = tempPath("never_written.vxs");
    std::remove(p.c_str());
    c.writeViewUINT16(p, 0, 100);
    c.writeViewUINT16(p, 3, 100);
    c.writeViewFloat32(p, 0);
    EXPECT_FALSE(fileExists(p));
}

TEST(viewFiles, float32WriteReadsBackBitForBit)
{
    std::vector<float> values(7 * 5 * 3);
    for (std::size_t k = 0; k < values.size(); ++k)
        values[k] = std::sin(static_cast<float>(k)) * 1e3f;
    values[1] = -0.0f;
    values[2] = std::numeric_limits<float>::denorm_min();
    values[3] = std::numeric_limits<float>::infinity();
    const std::unique_ptr<multiviewImage<float>> c = containerWith(values, 7, 5, 3);
    const std::string p = tempPath("f32_out.vxs");
    c->writeViewFloat32(p, 0);

    multiviewImage<float> back;
    back.readImage({p}, -1);
    ASSERT_EQ(back.numElements(0), values.size());
    EXPECT_EQ(std::memcmp(back.host(0), values.data(), values.size() * 4), 0);

    const std::string bad = testing::TempDir() + "no_such_dir/f32_out.vxs";
    testing::internal::CaptureStdout();
    EXPECT_EQ(statusOf([&] { c->writeViewFloat32(bad, 0); }), 5);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ERROR: writing " + bad + ": Error generating the output file in the specified location (file " + bad +
                  " could not be opened)\n");
}

}  // namespace
