#include "vxs.h"

#include "vxs_imageIO.h"
#include "vxs_print.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

extern "C" int readVXSheader(const char* filename, uint32_t dims[5], int32_t* dataType,
                             float voxelSize[5], uint32_t blockSize[5], int32_t* compressionType,
                             char metadata[256])
{
    vxs_image_header header;
    const int err = header.readHeader(filename ? filename : "");
    if (err != 0)
        return err;
    std::copy(header.dims, header.dims + 5, dims);
    *dataType = header.dataType;
    std::copy(header.voxelSize, header.voxelSize + 5, voxelSize);
    std::copy(header.blockSize, header.blockSize + 5, blockSize);
    *compressionType = header.compressionType;
    std::memcpy(metadata, header.metadata, 256);
    return 0;
}

extern "C" void* readVXSstack(const char* filename, uint32_t dims[5], int32_t* dataType,
                              int32_t numThreads, float voxelSize[5], uint32_t blockSize[5],
                              int32_t* compressionType, char metadata[256])
{
    vxs_imageIO io(filename ? filename : "");
    if (io.filename.empty() || io.header.readHeader(io.filename) != 0)
        return nullptr;
    void* image = std::malloc(std::max<uint64_t>(io.header.imageSizeInBytes(), 1));
    if (!image) {
        vxsPrintLine("ERROR: readVXSstack: not enough memory for the image of file " + io.filename);
        return nullptr;
    }
    vxs_ROI roi;
    roi.setFullImage(io.header.dims);
    if (io.readImage(image, roi, numThreads) != 0) {
        std::free(image);
        return nullptr;
    }
    std::copy(io.header.dims, io.header.dims + 5, dims);
    *dataType = io.header.dataType;
    if (voxelSize)
        std::copy(io.header.voxelSize, io.header.voxelSize + 5, voxelSize);
    if (blockSize)
        std::copy(io.header.blockSize, io.header.blockSize + 5, blockSize);
    if (compressionType)
        *compressionType = io.header.compressionType;
    if (metadata)
        std::memcpy(metadata, io.header.metadata, 256);
    return image;
}

namespace {

int writeStack(const void* image, const void* const* planes, const char* filename,
               const uint32_t dims[5], int32_t dataType, int32_t numThreads,
               const float voxelSize[5], const uint32_t blockSize[5], int32_t compressionType,
               const char metadata[256])
{
    vxs_imageIO io(filename ? filename : "");
    io.header.setFields(dims, dataType, voxelSize, blockSize, compressionType, metadata, 2);
    return planes ? io.writeImagePlanes(planes, numThreads) : io.writeImage(image, numThreads);
}

} // namespace

extern "C" int writeVXSstack(const void* image, const char* filename, const uint32_t dims[5],
                             int32_t dataType, int32_t numThreads, const float voxelSize[5],
                             const uint32_t blockSize[5], int32_t compressionType,
                             const char metadata[256])
{
    return writeStack(image, nullptr, filename, dims, dataType, numThreads, voxelSize, blockSize,
                      compressionType, metadata);
}

extern "C" int writeVXSstackSlices(const void* const* planes, const char* filename,
                                   const uint32_t dims[5], int32_t dataType, int32_t numThreads,
                                   const float voxelSize[5], const uint32_t blockSize[5],
                                   int32_t compressionType, const char metadata[256])
{
    if (!planes) {
        vxsPrintLine("ERROR: writeImage: no image buffer given");
        return VXS_ERROR_ARGUMENT;
    }
    return writeStack(nullptr, planes, filename, dims, dataType, numThreads, voxelSize, blockSize,
                      compressionType, metadata);
}
