/*
 * Turns a set of volumes into one grey PNG, working in memory until the very last step.
 * writeProjectionPicture first sizes the picture from the panel and label widths, then derives a
 * single grey scale from all volumes, and lets drawText and drawPanel paint each volume into a
 * shared greyImage that starts out black. writePNG then packs that image into PNG chunks with zlib
 * and replaces the target file in one commit. The drawing helpers do no bounds checks, so the
 * layout computed beforehand must leave room for everything they paint.
 */
#include "projectionPicture.h"

#include "backend/error.h"
#include "labelFont.h"
#include "vxs_atomic_file.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>

namespace {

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

// Intensities lo ... hi map to 0 ... 255.
struct greyScale {
    // A scale of 0 maps every value to black, which is what sharedScale returns when all volumes
    // hold one constant value.
    float lo = 0.0f, scale = 0.0f;
    unsigned char operator()(float value) const { return static_cast<unsigned char>((value - lo) * scale + 0.5f); }
};

// The first volume's first value seeds both ends of the range, so there must be at least one
// volume and it must not be empty.
greyScale sharedScale(const std::vector<volume>& volumes)
{
    float lo = volumes[0].values[0], hi = lo;
    for (const volume& v : volumes) {
        const auto [min, max] = std::minmax_element(v.values.begin(), v.values.end());
        lo = std::min(lo, *min);
        hi = std::max(hi, *max);
    }
    // With lo = 100 and hi = 610 the scale is 0.5, so 355 becomes 127.5, and the 0.5 added in
    // greyScale rounds it to 128. The test on hi avoids a division by zero for constant data.
    return {lo, hi > lo ? 255.0f / (hi - lo) : 0.0f};
}

// Draws the three projections of one volume with its top-left corner at (left, top).
void drawPanel(const volume& v, const greyScale& grey, greyImage& image, int left, int top)
{
    auto put = [&](std::int64_t col, std::int64_t row, float value) {
        image.pixels[static_cast<std::size_t>(top + row) * image.width + left + col] = grey(value);
    };
    const std::int64_t nx = v.nx, ny = v.ny, nz = v.nz;
    // The maps start at grey.lo, which no value undercuts, so the running maximum is right for
    // negative data too. Starting at 0 would hide them.
    std::vector<float> xy(nx * ny, grey.lo), xz(nx * nz, grey.lo), zy(nz * ny, grey.lo);
    for (std::int64_t z = 0; z < nz; ++z)
        for (std::int64_t y = 0; y < ny; ++y)
            for (std::int64_t x = 0; x < nx; ++x) {
                const float value = v.values[x + nx * (y + ny * z)];
                xy[x + nx * y] = std::max(xy[x + nx * y], value);
                xz[x + nx * z] = std::max(xz[x + nx * z], value);
                // z runs along the columns here, so each row of this map shows the same y as the
                // row of the xy map beside it.
                zy[z + nz * y] = std::max(zy[z + nz * y], value);
            }
    for (std::int64_t y = 0; y < ny; ++y)
        for (std::int64_t x = 0; x < nx; ++x)
            put(x, y, xy[x + nx * y]);
    // The extra 1 leaves a black line between the projections: with ny = 100 the xy map fills rows
    // 0 to 99, row 100 stays empty and the xz map starts at row 101.
    for (std::int64_t z = 0; z < nz; ++z)
        for (std::int64_t x = 0; x < nx; ++x)
            put(x, ny + 1 + z, xz[x + nx * z]);
    for (std::int64_t y = 0; y < ny; ++y)
        for (std::int64_t z = 0; z < nz; ++z)
            put(nx + 1 + z, y, zy[z + nz * y]);
}

// Draws text in white with its top-left corner at (left, top), each font pixel scale x scale.
void drawText(const std::string& text, int scale, greyImage& image, int left, int top)
{
    // The glyph pointer is used unchecked, so text may hold only characters for which glyphOf
    // returns a glyph.
    for (std::size_t k = 0; k < text.size(); ++k) {
        const glyph* g = glyphOf(text[k]);
        const int x0 = left + static_cast<int>(k) * glyphAdvance * scale;
        // Bit 4 of a row is its leftmost pixel: 0x10 >> col moves from 0x10 at column 0 to 0x01 at
        // column 4.
        for (int row = 0; row < glyphHeight; ++row)
            for (int col = 0; col < glyphWidth; ++col)
                if (g->rows[row] & (0x10 >> col))
                    for (int dy = 0; dy < scale; ++dy)
                        for (int dx = 0; dx < scale; ++dx)
                            image.pixels[static_cast<std::size_t>(top + row * scale + dy) * image.width + x0 +
                                         col * scale + dx] = 255;
    }
}

void appendBigEndian32(std::vector<unsigned char>& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(value >> shift));
}

// The length counts the data alone, while the checksum covers the four type letters and the data,
// as PNG requires; hence typeStart is taken after the length is appended.
void appendChunk(std::vector<unsigned char>& out, const char* type, const std::vector<unsigned char>& data)
{
    appendBigEndian32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t typeStart = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    const uLong crc = crc32(0L, out.data() + typeStart, static_cast<uInt>(out.size() - typeStart));
    appendBigEndian32(out, static_cast<std::uint32_t>(crc));
}

void writePNG(const std::string& path, const greyImage& image)
{
    std::vector<unsigned char> rows;  // each row starts with filter type 0
    rows.reserve(static_cast<std::size_t>(image.width + 1) * image.height);
    for (int y = 0; y < image.height; ++y) {
        rows.push_back(0);
        const unsigned char* row = image.pixels.data() + static_cast<std::size_t>(y) * image.width;
        rows.insert(rows.end(), row, row + image.width);
    }
    // compressBound gives the worst-case size, and compress overwrites packedSize with the size
    // really used, to which the buffer is then cut.
    uLongf packedSize = compressBound(static_cast<uLong>(rows.size()));
    std::vector<unsigned char> packed(packedSize);
    if (compress(packed.data(), &packedSize, rows.data(), static_cast<uLong>(rows.size())) != Z_OK) {
        throw tarvane::error(tarvane::status::unusableInput, "ERROR: compressing the PNG image data");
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
    if (!out.open(path))
        throw tarvane::error(tarvane::status::unusableInput, "ERROR: cannot open " + path + " for writing");
    // The commit is reached only when every byte was written, so a short write never replaces the
    // existing picture.
    if (std::fwrite(file.data(), 1, file.size(), out.file()) != file.size() || !out.commit())
        throw tarvane::error(tarvane::status::unusableInput, "ERROR: writing " + path + " failed");
}

}  // namespace

void writeProjectionPicture(const std::string& path, const std::vector<volume>& volumes, int& width, int& height)
{
    // Labels at twice the font size when every one fits above its panel so, else at its size; a
    // panel is widened to its label when even that does not fit.
    constexpr int gap = 4;
    // One label too wide at double size brings all labels down to single size, so they stay
    // uniform. A panel with nx = 60 and nz = 30 offers 91 pixels.
    int labelScale = 2;
    bool labelled = false;
    for (const volume& v : volumes) {
        labelled = labelled || !v.label.empty();
        if (textWidth(v.label, 2) > v.nx + 1 + v.nz)
            labelScale = 1;
    }
    // The 2 added rows are one font pixel of margin above the text, which is drawn at top =
    // labelScale, and one below. Without labels the band vanishes.
    const int labelBand = labelled ? (glyphHeight + 2) * labelScale : 0;
    auto columnWidth = [&](const volume& v) {
        return std::max(static_cast<int>(v.nx + 1 + v.nz), textWidth(v.label, labelScale));
    };
    width = 0;
    height = 0;
    for (const volume& v : volumes) {
        width += columnWidth(v) + gap;
        height = std::max(height, labelBand + static_cast<int>(v.ny + 1 + v.nz));
    }
    // Each column added a gap, and the last one has no neighbour: columns of 91 and 50 give 91 + 4
    // + 50 + 4 - 4 = 145.
    width -= gap;
    greyImage image;
    image.resize(width, height);
    const greyScale grey = sharedScale(volumes);
    int left = 0;
    for (const volume& v : volumes) {
        drawText(v.label, labelScale, image, left, labelScale);
        drawPanel(v, grey, image, left, labelBand);
        left += columnWidth(v) + gap;
    }
    writePNG(path, image);
}
