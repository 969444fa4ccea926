#include "views/resultOutput.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

#include "pipeline/multiGPUblockController.h"
#include "vxs_imageIO.h"

const char* volumeWriteFailureText(int status)
{
    switch (status) {
    case 2: return "Error during BZIP compression of one of the blocks";
    case 5: return "Error generating the output file in the specified location";
    default: return "Error writing the image";
    }
}

int writeVolumeUINT16(const std::string& filename, const float* data, const std::uint32_t dims[3], float scale)
{
    vxs_imageIO io(filename);
    const std::uint32_t dims5[5] = {dims[0], dims[1], dims[2], 1, 1};
    io.header.setFields(dims5, 1, nullptr, nullptr, 1, nullptr, 2);

    const std::uint64_t N = std::uint64_t(dims[0]) * dims[1] * dims[2];
    std::unique_ptr<std::uint16_t[]> out(new std::uint16_t[N]);

    float Imin = 1e32f, Imax = -1e32f;
    for (std::uint64_t i = 0; i < N; ++i) {
        const float v = data[i];
        if (v <= Imin)
            Imin = v;
        if (v >= Imax)
            Imax = v;
    }
    const float range = Imax - Imin;
    for (std::uint64_t i = 0; i < N; ++i) {
        const float q = ((data[i] - Imin) * scale) / range;
        // A zero range (constant volume) and NaN values have no place on the scale: store 0.
        out[i] = range != 0.0f && std::isfinite(q) ? static_cast<std::uint16_t>(static_cast<std::int64_t>(q)) : 0;
    }

    std::memset(io.header.metadata, 0, sizeof(io.header.metadata));
    std::snprintf(io.header.metadata, sizeof(io.header.metadata), "scale=%.8f;Imin=%.8f;Imax=%.8f",
                  static_cast<double>(scale), static_cast<double>(Imin), static_cast<double>(Imax));

    const int status = io.writeImage(out.get(), -1);
    out.reset();
    if (status > 0)
        std::cout << volumeWriteFailureText(status) << std::flush;
    return status;
}

int multiGPUblockController::writeDeconvolutionResultRaw(const std::string& filename)
{
    FILE* fid = std::fopen(filename.c_str(), "wb");
    if (fid == nullptr) {
        std::printf("Error opening file %s to save raw image data\n", filename.c_str());
        std::fflush(stdout);
        return 2;
    }
    const std::size_t n = std::size_t(Jsize[0]) * Jsize[1] * Jsize[2];
    // A short write (full disk, quota, I/O error) must not pass as a written result.
    bool written = n == 0 || (J != nullptr && std::fwrite(J.get(), sizeof(float), n, fid) == n);
    if (std::fclose(fid) != 0)
        written = false;
    if (!written) {
        std::printf("Error writing raw image data to file %s\n", filename.c_str());
        std::fflush(stdout);
        return 2;
    }

    const std::string headerName = filename + ".txt";
    FILE* header = std::fopen(headerName.c_str(), "w");
    if (header == nullptr) {
        std::printf("Error opening file %s to save header\n", headerName.c_str());
        std::fflush(stdout);
        return 2;
    }
    std::fprintf(header, "%d %d %d \n", static_cast<int>(Jsize[0]), static_cast<int>(Jsize[1]),
                 static_cast<int>(Jsize[2]));
    std::fprintf(header, "single\n");
    if (std::fclose(header) != 0) {
        std::printf("Error writing header file %s\n", headerName.c_str());
        std::fflush(stdout);
        return 2;
    }
    return 0;
}
