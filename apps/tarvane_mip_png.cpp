// tarvane_mip_png: orthogonal maximum-intensity projections of vxs volumes, side by side, as one PNG.
//
//   tarvane_mip_png <output.png> <volume.vxs> [<volume.vxs> ...]
//
// Each volume becomes one panel: the xy projection, the xz projection below it and the zy
// projection to its right, each scaled to the volume's own intensity range. Volumes of 8-bit,
// 16-bit or 32-bit float elements are accepted.
#include "backend/error.h"
#include "views/readAsFloat.h"
#include "vxs_atomic_file.h"
#include "vxs_imageIO.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct volume {
    std::int64_t nx = 0, ny = 0, nz = 0;
    std::vector<float> values;
};

int readVolume(const std::string& path, volume& out)
{
    vxs_imageIO io(path);
    if (io.header.readHeader(path) > 0)
        return 2;
    const vxs_image_header& h = io.header;
    if (h.dims[3] != 1 || h.dims[4] != 1) {
        std::printf("ERROR: %s has more than three dimensions\n", path.c_str());
        return 3;
    }
    out.nx = h.dims[0];
    out.ny = h.dims[1];
    out.nz = h.dims[2];
    if (h.dataType != 0 && h.dataType != 1 && h.dataType != 8) {
        std::printf("ERROR: %s: element type %d is not 8-bit, 16-bit or float\n", path.c_str(), h.dataType);
        return 3;
    }
    vxs_ROI roi;
    roi.setFullImage(h.dims);
    out.values.resize(static_cast<std::size_t>(out.nx * out.ny * out.nz));
    return readRegionAsFloat(io, roi, out.values.data());
}

// Grey image, row-major, 8 bits per pixel.
struct greyImage {
    int width = 0, height = 0;
    std::vector<unsigned char> pixels;
    void resize(int w, int h)
    {
        width = w;
        height = h;
        pixels.assign(static_cast<std::size_t>(w) * h, 0);
    }
};

// Draws the three projections of one volume with its top-left corner at (left, 0).
void drawPanel(const volume& v, greyImage& image, int left)
{
    const float lo = *std::min_element(v.values.begin(), v.values.end());
    const float hi = *std::max_element(v.values.begin(), v.values.end());
    const float scale = hi > lo ? 255.0f / (hi - lo) : 0.0f;
    auto put = [&](std::int64_t col, std::int64_t row, float value) {
        image.pixels[static_cast<std::size_t>(row) * image.width + left + col] =
            static_cast<unsigned char>((value - lo) * scale + 0.5f);
    };
    const std::int64_t nx = v.nx, ny = v.ny, nz = v.nz;
    std::vector<float> xy(nx * ny, lo), xz(nx * nz, lo), zy(nz * ny, lo);
    for (std::int64_t z = 0; z < nz; ++z)
        for (std::int64_t y = 0; y < ny; ++y)
            for (std::int64_t x = 0; x < nx; ++x) {
                const float value = v.values[x + nx * (y + ny * z)];
                xy[x + nx * y] = std::max(xy[x + nx * y], value);
                xz[x + nx * z] = std::max(xz[x + nx * z], value);
                zy[z + nz * y] = std::max(zy[z + nz * y], value);
            }
    for (std::int64_t y = 0; y < ny; ++y)
        for (std::int64_t x = 0; x < nx; ++x)
            put(x, y, xy[x + nx * y]);
    for (std::int64_t z = 0; z < nz; ++z)
        for (std::int64_t x = 0; x < nx; ++x)
            put(x, ny + 1 + z, xz[x + nx * z]);
    for (std::int64_t y = 0; y < ny; ++y)
        for (std::int64_t z = 0; z < nz; ++z)
            put(nx + 1 + z, y, zy[z + nz * y]);
}

void appendBigEndian32(std::vector<unsigned char>& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(value >> shift));
}

void appendChunk(std::vector<unsigned char>& out, const char* type, const std::vector<unsigned char>& data)
{
    appendBigEndian32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t typeStart = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    const uLong crc = crc32(0L, out.data() + typeStart, static_cast<uInt>(out.size() - typeStart));
    appendBigEndian32(out, static_cast<std::uint32_t>(crc));
}

int writePNG(const std::string& path, const greyImage& image)
{
    std::vector<unsigned char> rows;  // each row starts with filter type 0
    rows.reserve(static_cast<std::size_t>(image.width + 1) * image.height);
    for (int y = 0; y < image.height; ++y) {
        rows.push_back(0);
        const unsigned char* row = image.pixels.data() + static_cast<std::size_t>(y) * image.width;
        rows.insert(rows.end(), row, row + image.width);
    }
    uLongf packedSize = compressBound(static_cast<uLong>(rows.size()));
    std::vector<unsigned char> packed(packedSize);
    if (compress(packed.data(), &packedSize, rows.data(), static_cast<uLong>(rows.size())) != Z_OK) {
        std::printf("ERROR: compressing the PNG image data\n");
        return 2;
    }
    packed.resize(packedSize);

    std::vector<unsigned char> header;
    appendBigEndian32(header, static_cast<std::uint32_t>(image.width));
    appendBigEndian32(header, static_cast<std::uint32_t>(image.height));
    header.insert(header.end(), {8, 0, 0, 0, 0});  // 8-bit greyscale, deflate, no interlace

    std::vector<unsigned char> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    appendChunk(file, "IHDR", header);
    appendChunk(file, "IDAT", packed);
    appendChunk(file, "IEND", {});

    // Written whole under a temporary name: a failure leaves a previous image as it was.
    vxs_atomicFile out;
    if (!out.open(path)) {
        std::printf("ERROR: cannot open %s for writing\n", path.c_str());
        return 2;
    }
    if (std::fwrite(file.data(), 1, file.size(), out.file()) != file.size() || !out.commit()) {
        std::printf("ERROR: writing %s failed\n", path.c_str());
        return 2;
    }
    return 0;
}

// The whole program; main reports what escapes it.
int drawProjections(int argc, char** argv)
{
    if (argc < 3) {
        std::printf("Usage: tarvane_mip_png <output.png> <volume.vxs> [<volume.vxs> ...]\n");
        return 2;
    }
    std::vector<volume> volumes(argc - 2);
    for (int i = 2; i < argc; ++i)
        if (int err = readVolume(argv[i], volumes[i - 2]); err > 0) {
            std::printf("ERROR: cannot read volume %s\n", argv[i]);
            return err;
        }

    constexpr int gap = 4;
    int width = 0, height = 0;
    for (const volume& v : volumes) {
        width += static_cast<int>(v.nx + 1 + v.nz) + gap;
        height = std::max(height, static_cast<int>(v.ny + 1 + v.nz));
    }
    greyImage image;
    image.resize(width - gap, height);
    int left = 0;
    for (const volume& v : volumes) {
        drawPanel(v, image, left);
        left += static_cast<int>(v.nx + 1 + v.nz) + gap;
    }
    if (int err = writePNG(argv[1], image); err > 0)
        return err;
    std::printf("Wrote %s (%d x %d)\n", argv[1], image.width, image.height);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    return tarvane::runReportingErrors([&] { return drawProjections(argc, argv); });
}
