/*
 * Puts a C interface over vxs_image_header and vxs_imageIO, turning null pointers and exceptions
 * into printed lines plus a status code or a null buffer. The two read entries parse the header
 * into a local object and copy it out only once everything has succeeded. The two write entries
 * differ only in how the pixels are laid out, so both go through writeStack, which fills the
 * header before starting the writer. Each call builds its own reader or writer object, so none is
 * kept between calls.
 */
#include "vxs.h"

#include "vxs_imageIO.h"
#include "vxs_print.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

namespace {

// No exception may cross into a C caller: it becomes one line and the resources code.
int reportEscapedException(const char* entry) noexcept
{
    // The outer try is needed because building the message allocates too, and after a bad_alloc
    // that may throw again; a throw leaving this noexcept function would end the process.
    try {
        try {
            // Rethrows the exception being handled so that one place can sort it by type. Call
            // this only from inside a catch block: with no exception active, a bare throw ends the
            // process.
            throw;
        } catch (const std::bad_alloc&) {
            vxsPrintLine(std::string("ERROR: ") + entry + ": not enough memory");
        } catch (const std::exception& e) {
            vxsPrintLine(std::string("ERROR: ") + entry + ": " + e.what());
        } catch (...) {
            vxsPrintLine(std::string("ERROR: ") + entry + ": unexpected failure");
        }
    } catch (...) {
        // Not even the line could be printed; the code still tells the caller.
    }
    return VXS_ERROR_RESOURCES;
}

int refuseArgument(const char* entry, const char* why)
{
    vxsPrintLine(std::string("ERROR: ") + entry + ": " + why);
    return VXS_ERROR_ARGUMENT;
}

// image: one buffer, or with planeList a list of plane buffers (const void* const*).
int writeStack(const char* entry, const void* image, bool planeList, const char* filename, const uint32_t dims[5], int32_t dataType, int32_t numThreads,
               const float voxelSize[5], const uint32_t blockSize[5], int32_t compressionType,
               const char metadata[256])
{
    try {
        if (!dims)
            return refuseArgument(entry, "no extents given");
        // A std::string must not be built from a null pointer, so a null name becomes an empty
        // one.
        vxs_imageIO io(filename ? filename : "");
        io.header.setFields(dims, dataType, voxelSize, blockSize, compressionType, metadata, 2);
        // The cast restores the type writeVXSstackSlices gave up by passing its list as a plain
        // const void*; planeList must match what image really points to.
        return planeList ? io.writeImagePlanes(static_cast<const void* const*>(image), numThreads)
                         : io.writeImage(image, numThreads);
    } catch (...) {
        return reportEscapedException(entry);
    }
}

} // namespace

extern "C" int readVXSheader(const char* filename, uint32_t dims[5], int32_t* dataType,
                             float voxelSize[5], uint32_t blockSize[5], int32_t* compressionType,
                             char metadata[256])
{
    try {
        if (!dims || !dataType || !voxelSize || !blockSize || !compressionType || !metadata)
            return refuseArgument("readVXSheader", "an output is missing");
        vxs_image_header header;
        const int err = header.readHeader(filename ? filename : "");
        if (err != 0)
            return err;
        std::copy(header.dims, header.dims + 5, dims);
        *dataType = header.dataType;
        std::copy(header.voxelSize, header.voxelSize + 5, voxelSize);
        std::copy(header.blockSize, header.blockSize + 5, blockSize);
        *compressionType = header.compressionType;
        // Copies all 256 bytes as they are, zeros included, and adds no terminator.
        std::memcpy(metadata, header.metadata, 256);
        return 0;
    } catch (...) {
        return reportEscapedException("readVXSheader");
    }
}

extern "C" void* readVXSstack(const char* filename, uint32_t dims[5], int32_t* dataType,
                              int32_t numThreads, float voxelSize[5], uint32_t blockSize[5],
                              int32_t* compressionType, char metadata[256])
{
    try {
        if (!dims || !dataType) {
            refuseArgument("readVXSstack", "no output for the extents or the element type");
            return nullptr;
        }
        vxs_imageIO io(filename ? filename : "");
        if (io.filename.empty() || io.header.readHeader(io.filename) != 0)
            return nullptr;
        // malloc, because the C caller releases the buffer with free; until release() the
        // unique_ptr frees it on every early return or exception. At least 1 byte is requested
        // since malloc(0) may return null, which would be mistaken for a lack of memory.
        std::unique_ptr<void, decltype(&std::free)> image(
            std::malloc(std::max<uint64_t>(io.header.imageSizeInBytes(), 1)), &std::free);
        if (!image) {
            vxsPrintLine("ERROR: readVXSstack: not enough memory for the image of file " +
                         io.filename);
            return nullptr;
        }
        vxs_ROI roi;
        // Bounds are inclusive: an extent of 512 gives 0 to 511.
        roi.setFullImage(io.header.dims);
        if (io.readImage(image.get(), roi, numThreads) != 0)
            return nullptr;
        // Filled only after the pixels are read, so a null return leaves the caller's variables
        // unchanged.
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
        // Ownership passes to the caller here, after the last step that can fail.
        return image.release();
    } catch (...) {
        // The code is dropped because a pointer return can signal failure only as null.
        reportEscapedException("readVXSstack");
        return nullptr;
    }
}

extern "C" int writeVXSstack(const void* image, const char* filename, const uint32_t dims[5],
                             int32_t dataType, int32_t numThreads, const float voxelSize[5],
                             const uint32_t blockSize[5], int32_t compressionType,
                             const char metadata[256])
{
    return writeStack("writeVXSstack", image, false, filename, dims, dataType, numThreads,
                      voxelSize, blockSize, compressionType, metadata);
}

extern "C" int writeVXSstackSlices(const void* const* planes, const char* filename,
                                   const uint32_t dims[5], int32_t dataType, int32_t numThreads,
                                   const float voxelSize[5], const uint32_t blockSize[5],
                                   int32_t compressionType, const char metadata[256])
{
    return writeStack("writeVXSstackSlices", planes, true, filename, dims, dataType, numThreads,
                      voxelSize, blockSize, compressionType, metadata);
}
