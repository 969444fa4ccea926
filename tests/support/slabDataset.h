// Tiny datasets for runs of the built programs: two views of a few blobs, Gaussian PSFs, and
// reading back a 16-bit result.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "programRun.h"
#include "scratchDirectory.h"
#include "vxs_imageIO.h"

namespace slabTest {

// Source views of 32 x 32 x 24 with a z scale of 2 give a 32 x 32 x 48 output frame (48 is an
// FFT-friendly depth, so the frame is not enlarged).
constexpr std::uint32_t kX = 32, kY = 32, kZ = 24;
constexpr int kOutZ = 48;
constexpr const char* kZScale2 = "1 0 0 0 0 1 0 0 0 0 2 0 0 0 0 1";

inline void writeFloatVolume(const std::string& path, const std::vector<float>& v, std::uint32_t x,
                             std::uint32_t y, std::uint32_t z)
{
    ASSERT_EQ(v.size(), std::size_t(x) * y * z);
    vxs_imageIO io(path);
    const std::uint32_t dims[5] = {x, y, z, 1, 1};
    io.header.setFields(dims, 8, nullptr, nullptr, 1, nullptr, 2);
    ASSERT_EQ(io.writeImage(v.data(), 1), 0) << path;
}

// A Gaussian PSF of odd extents, summing to 1.
inline std::vector<float> gaussianPSF(int nx, int ny, int nz, double sx, double sy, double sz)
{
    std::vector<float> p(std::size_t(nx) * ny * nz);
    double sum = 0;
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) {
                const double dx = (x - nx / 2) / sx, dy = (y - ny / 2) / sy, dz = (z - nz / 2) / sz;
                const double g = std::exp(-0.5 * (dx * dx + dy * dy + dz * dz));
                p[x + nx * (y + ny * z)] = float(g);
                sum += g;
            }
    for (float& v : p)
        v = float(v / sum);
    return p;
}

// Blobs of different sizes on a background of 100; `gain` makes the views differ.
inline std::vector<float> specimenView(double gain)
{
    struct blob { double x, y, z, r, a; };
    const blob blobs[] = {{8, 9, 4, 2.0, 900}, {22, 12, 9, 3.0, 600}, {15, 24, 14, 1.5, 1200},
                          {26, 26, 19, 2.5, 700}, {6, 22, 21, 4.0, 300}};
    std::vector<float> v(std::size_t(kX) * kY * kZ);
    for (std::uint32_t z = 0; z < kZ; ++z)
        for (std::uint32_t y = 0; y < kY; ++y)
            for (std::uint32_t x = 0; x < kX; ++x) {
                double s = 100;
                for (const blob& b : blobs) {
                    const double d2 = (x - b.x) * (x - b.x) + (y - b.y) * (y - b.y) + (z - b.z) * (z - b.z);
                    s += gain * b.a * std::exp(-d2 / (2 * b.r * b.r));
                }
                v[x + kX * (y + kY * z)] = float(s);
            }
    return v;
}

// Two views with their PSFs (PSF z extent psfZ) in `dir`, named v0.vxs, v1.vxs, psf0.vxs, psf1.vxs.
inline void writeDataset(const scratchDirectory& dir, int psfZ = 9)
{
    writeFloatVolume(dir.path() + "/v0.vxs", specimenView(1.0), kX, kY, kZ);
    writeFloatVolume(dir.path() + "/v1.vxs", specimenView(0.7), kX, kY, kZ);
    writeFloatVolume(dir.path() + "/psf0.vxs", gaussianPSF(5, 5, psfZ, 1.0, 1.0, 2.0), 5, 5, psfZ);
    writeFloatVolume(dir.path() + "/psf1.vxs", gaussianPSF(7, 5, psfZ, 1.5, 1.0, 1.5), 7, 5, psfZ);
}

inline std::string parameters(const std::string& deconvolutionAttributes, const std::string& v1 = "v1.vxs",
                       const std::string& psf1 = "psf1.vxs", const std::string& v0 = "v0.vxs")
{
    return "<document>\n"
           "  <view imgFilename=\"" + v0 + "\" psfFilename=\"psf0.vxs\" A=\"" + kZScale2 + "\"/>\n"
           "  <view imgFilename=\"" + v1 + "\" psfFilename=\"" + psf1 + "\" A=\"" + kZScale2 + "\"/>\n"
           "  <deconvolution " + deconvolutionAttributes + "/>\n"
           "</document>\n";
}

inline programRun runSlabs(const scratchDirectory& dir, const std::string& parameterFile)
{
    return runProgram(TARVANE_SLABS_EXECUTABLE, {parameterFile}, dir.path());
}

inline bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// A 16-bit result converted back to floats with the scaling recorded in its metadata.
struct fusedVolume {
    std::uint32_t dims[3] = {0, 0, 0};
    std::vector<float> values;
    float step = 0;  // float value of one stored unit
};

inline fusedVolume readResult(const std::string& path)
{
    fusedVolume f;
    vxs_imageIO io(path);
    if (io.header.readHeader(path) != 0) {
        ADD_FAILURE() << "cannot read " << path;
        return f;
    }
    EXPECT_EQ(io.header.dataType, 1);
    float scale = 0, imin = 0, imax = 0;
    EXPECT_EQ(std::sscanf(io.header.metadata, "scale=%f;Imin=%f;Imax=%f", &scale, &imin, &imax), 3);
    vxs_ROI roi;
    roi.setFullImage(io.header.dims);
    std::vector<std::uint16_t> stored(roi.numberOfElements());
    EXPECT_EQ(io.readImage(stored.data(), roi, 1), 0);
    std::copy(io.header.dims, io.header.dims + 3, f.dims);
    f.step = (imax - imin) / scale;
    for (std::uint16_t s : stored)
        f.values.push_back(imin + s * f.step);
    return f;
}

}  // namespace slabTest
