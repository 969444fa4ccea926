// Writing and reading a 512 x 512 x 256 float32 volume through the volume file layer: TIFF
// (uncompressed and deflate) against vxs (bzip2, zlib, uncompressed), in one run. Prints the best
// of three wall times per case, the file sizes, and each time as a ratio to uncompressed TIFF.
// Writes include the fsync of the atomic replacement; reads follow the writes, so the file comes
// from the page cache and the read time is decoding and conversion.
//
//   bench_volume_file [folder for the files, default: the current folder]
//   bench_volume_file --read FILE   reads every plane of FILE once (timed from outside by
//                                   many_pages.sh, against tifffile)
#include "views/volumeFile.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t nx = 512, ny = 512, nz = 256;
constexpr int repeats = 3;

// Smooth separable bumps on a background, with noise: compresses like a light-sheet view.
std::vector<float> makeVolume()
{
    std::vector<float> v(std::size_t(nx) * ny * nz);
    constexpr int bumps = 24;
    std::vector<float> gx(bumps * nx), gy(bumps * ny), gz(bumps * nz);
    std::uint32_t state = 12345;
    auto next = [&] { return (state = state * 1664525u + 1013904223u) >> 8; };
    auto fill = [&](std::vector<float>& g, std::uint32_t n, int b, float centre, float width) {
        for (std::uint32_t i = 0; i < n; ++i)
            g[b * n + i] = std::exp(-0.5f * (i - centre) * (i - centre) / (width * width));
    };
    std::vector<float> amplitude(bumps);
    for (int b = 0; b < bumps; ++b) {
        const float width = 6.0f + float(next() % 30);
        fill(gx, nx, b, float(next() % nx), width);
        fill(gy, ny, b, float(next() % ny), width);
        fill(gz, nz, b, float(next() % nz), width / 2);
        amplitude[b] = 300.0f + float(next() % 2000);
    }
    for (std::uint32_t z = 0; z < nz; ++z)
        for (std::uint32_t y = 0; y < ny; ++y)
            for (std::uint32_t x = 0; x < nx; ++x) {
                float value = 100.0f;
                for (int b = 0; b < bumps; ++b)
                    value += amplitude[b] * gx[b * nx + x] * gy[b * ny + y] * gz[b * nz + z];
                value += float(next() % 1200) / 100.0f - 6.0f;
                v[x + std::size_t(nx) * (y + std::size_t(ny) * z)] = value;
            }
    return v;
}

double bestSeconds(const std::function<void()>& body)
{
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        body();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

struct benchCase {
    const char* name;
    tarvane::volumeFormat format;
    tarvane::volumeCompression compression;
    const char* file;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--read") {
        tarvane::volumeReader reader(argv[2]);
        const tarvane::volumeInfo& info = reader.info();
        std::vector<float> planes(info.planeElements() * info.dims[2]);
        reader.readPlanes(0, info.dims[2], planes.data());
        return 0;
    }
    const std::string folder = argc > 1 ? argv[1] : ".";
    const std::vector<float> volume = makeVolume();
    std::vector<float> readBack(volume.size());
    const benchCase cases[] = {
        {"TIFF uncompressed", tarvane::volumeFormat::tiff, tarvane::volumeCompression::none, "bench.tif"},
        {"TIFF deflate", tarvane::volumeFormat::tiff, tarvane::volumeCompression::zlib, "bench_deflate.tif"},
        {"vxs bzip2", tarvane::volumeFormat::vxs, tarvane::volumeCompression::bzip2, "bench_bzip2.vxs"},
        {"vxs zlib", tarvane::volumeFormat::vxs, tarvane::volumeCompression::zlib, "bench_zlib.vxs"},
        {"vxs uncompressed", tarvane::volumeFormat::vxs, tarvane::volumeCompression::none, "bench_raw.vxs"},
    };
    std::printf("%u x %u x %u float32 (%.0f MiB), best of %d\n", nx, ny, nz, volume.size() * 4.0 / (1 << 20), repeats);
    std::printf("%-18s %9s %9s %10s %11s %10s\n", "case", "write s", "read s", "MiB", "write/TIFF", "read/TIFF");
    double tiffWrite = 0, tiffRead = 0;
    for (const benchCase& c : cases) {
        const std::string path = folder + "/" + c.file;
        tarvane::volumeInfo layout;
        layout.format = c.format;
        layout.dims[0] = nx;
        layout.dims[1] = ny;
        layout.dims[2] = nz;
        const double write = bestSeconds([&] {
            tarvane::volumeWriter writer(path, layout, c.compression);
            writer.writePlanes(volume.data(), nz);
            writer.finish();
        });
        const double read = bestSeconds([&] { tarvane::readVolumePlanes(path, 0, nz, readBack.data()); });
        if (readBack != volume) {
            std::printf("ERROR: %s did not read back what was written\n", c.name);
            return 1;
        }
        struct stat st {};
        stat(path.c_str(), &st);
        if (tiffWrite == 0) {
            tiffWrite = write;
            tiffRead = read;
        }
        std::printf("%-18s %9.3f %9.3f %10.1f %11.2f %10.2f\n", c.name, write, read, st.st_size / double(1 << 20),
                    write / tiffWrite, read / tiffRead);
        std::remove(path.c_str());
    }
    return 0;
}
