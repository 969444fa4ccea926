// The projection tool, run as a program: one bright voxel must show in each of the three
// projections at the expected pixel, for both a 16-bit and a float volume placed side by side;
// labels and the shared intensity scale.
#include "vxs_imageIO.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr uint32_t nx = 6, ny = 5, nz = 4;
constexpr uint32_t bx = 2, by = 3, bz = 1;

template <class T>
void writeVolume(const std::string& path, int dataType, T bright = T(1000))
{
    std::vector<T> values(nx * ny * nz, T(10));
    values[bx + nx * (by + ny * bz)] = bright;
    vxs_imageIO io(path);
    const uint32_t dims[5] = {nx, ny, nz, 1, 1};
    io.header.setFields(dims, dataType, nullptr, nullptr, 1, nullptr, 2);
    ASSERT_EQ(io.writeImage(values.data(), -1), 0);
}

uint32_t bigEndian32(const unsigned char* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

struct decodedPNG {
    uint32_t width = 0, height = 0;
    std::vector<unsigned char> pixels;
    unsigned char at(uint32_t x, uint32_t y) const { return pixels[y * width + x]; }
};

decodedPNG decode(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    decodedPNG png;
    EXPECT_GE(file.size(), 8u);
    EXPECT_EQ(std::string(file.begin() + 1, file.begin() + 4), "PNG");
    std::vector<unsigned char> packed;
    for (size_t p = 8; p + 12 <= file.size();) {
        const uint32_t length = bigEndian32(&file[p]);
        const std::string type(file.begin() + p + 4, file.begin() + p + 8);
        const unsigned char* data = &file[p + 8];
        EXPECT_EQ(crc32(0L, &file[p + 4], length + 4), bigEndian32(data + length)) << type;
        if (type == "IHDR") {
            png.width = bigEndian32(data);
            png.height = bigEndian32(data + 4);
        } else if (type == "IDAT") {
            packed.insert(packed.end(), data, data + length);
        }
        p += 12 + length;
    }
    std::vector<unsigned char> rows((png.width + 1) * png.height);
    uLongf size = rows.size();
    EXPECT_EQ(uncompress(rows.data(), &size, packed.data(), packed.size()), Z_OK);
    for (uint32_t y = 0; y < png.height; ++y) {
        EXPECT_EQ(rows[y * (png.width + 1)], 0) << "filter byte of row " << y;
        png.pixels.insert(png.pixels.end(), rows.begin() + y * (png.width + 1) + 1,
                          rows.begin() + (y + 1) * (png.width + 1));
    }
    return png;
}

}  // namespace

TEST(MipPng, BrightVoxelAppearsInEveryProjectionOfEveryPanel)
{
    const std::string dir = ::testing::TempDir();
    writeVolume<uint16_t>(dir + "mip_u16.vxs", 1);
    writeVolume<float>(dir + "mip_f32.vxs", 8);
    const std::string png = dir + "mip.png";
    const std::string command = std::string(MIP_PNG_TOOL) + " " + png + " " + dir + "mip_u16.vxs " + dir +
                                "mip_f32.vxs > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);

    const decodedPNG image = decode(png);
    const uint32_t panelWidth = nx + 1 + nz, gap = 4;
    ASSERT_EQ(image.width, 2 * panelWidth + gap);
    ASSERT_EQ(image.height, ny + 1 + nz);
    for (uint32_t left : {0u, panelWidth + gap}) {
        EXPECT_EQ(image.at(left + bx, by), 255);               // xy projection
        EXPECT_EQ(image.at(left + bx, ny + 1 + bz), 255);      // xz projection below
        EXPECT_EQ(image.at(left + nx + 1 + bz, by), 255);      // zy projection to the right
        EXPECT_EQ(image.at(left + bx + 1, by), 0);             // background at the volume minimum
        EXPECT_EQ(image.at(left + nx + 1 + bz + 1, by), 0);
    }
}

// Labels go into a band above the panels; one intensity scale for all panels: 10 black, the
// largest value of all (1000) white, 505 half-way.
TEST(MipPng, LabelledPanelsShareOneIntensityScale)
{
    const std::string dir = ::testing::TempDir();
    writeVolume<uint16_t>(dir + "mip_u16.vxs", 1);
    writeVolume<float>(dir + "mip_half.vxs", 8, 505.0f);
    const std::string png = dir + "mip_labelled.png";
    const std::string command = std::string(MIP_PNG_TOOL) + " " + png + " --label A " + dir + "mip_u16.vxs --label b " +
                                dir + "mip_half.vxs > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);

    const decodedPNG image = decode(png);
    const uint32_t panelWidth = nx + 1 + nz, gap = 4;
    // Both labels fit their panels at twice the font size: glyphs of 5 x 8 pixels in a band of 10,
    // drawn 2 pixels below the top.
    const uint32_t band = 20;
    ASSERT_EQ(image.width, 2 * panelWidth + gap);
    ASSERT_EQ(image.height, band + ny + 1 + nz);
    EXPECT_EQ(image.at(2, 6), 255);                  // 'a' (from "A"): row 2 lights columns 1-3
    EXPECT_EQ(image.at(0, 6), 0);
    EXPECT_EQ(image.at(panelWidth + gap, 2), 255);   // 'b': row 0 lights column 0
    EXPECT_EQ(image.at(bx, band + by), 255);
    EXPECT_EQ(image.at(panelWidth + gap + bx, band + by), 128);
    EXPECT_EQ(image.at(panelWidth + gap + bx + 1, band + by), 0);

    const std::string refused = std::string(MIP_PNG_TOOL) + " " + png + " --label 'x#' " + dir +
                                "mip_u16.vxs > /dev/null";
    EXPECT_EQ(WEXITSTATUS(std::system(refused.c_str())), 2);
}

TEST(MipPng, RefusesMissingVolumeWithNonzeroStatus)
{
    const std::string command = std::string(MIP_PNG_TOOL) + " " + ::testing::TempDir() +
                                "never.png /nonexistent/volume.vxs > /dev/null";
    EXPECT_NE(std::system(command.c_str()), 0);
}
