#pragma once
// Reader/writer of one vxs file: parallel block compression with one sequential writer thread,
// and parallel region reading that touches only the blocks overlapping the region.

#include "vxs_ROI.h"
#include "vxs_circular_dequeue.h"
#include "vxs_image_header.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Where the writer gathers block rows from: one contiguous image, or one buffer per plane
// (plane z + dims[2] * (c + dims[3] * t), each dims[0] * dims[1] elements).
struct vxs_imageSource {
    const char* image = nullptr;
    const void* const* planes = nullptr;
};

class vxs_imageIO {
public:
    vxs_image_header header;
    std::string filename;
    std::mutex blockMutex;
    std::condition_variable blockReady;

    explicit vxs_imageIO(const std::string& filename = std::string());
    vxs_imageIO(const vxs_imageIO&) = delete;
    vxs_imageIO& operator=(const vxs_imageIO&) = delete;

    // Writes the whole image (bytesPerElement * prod(dims) bytes, x fastest). The header must be
    // filled by setFields. numThreads <= 0: one compressor per logical processor.
    // 0 on success; 2 bzip2, 3 zlib, 5 file cannot be opened or unknown compression code,
    // VXS_ERROR_DATA a write, seek or close failed, VXS_ERROR_ARGUMENT the image cannot be stored.
    int writeImage(const void* buffer, int numThreads);
    // The same from a list of planes (see vxs_imageSource).
    int writeImagePlanes(const void* const* planes, int numThreads);

    // Reads region roi into buffer (bytesPerElement * roi.numberOfElements() bytes, x fastest).
    // Reads the header first when no offset table is held. numThreads <= 0: one worker per
    // logical processor. 0 on success; 3 no file name or a worker cannot open the file, 2 header
    // unreadable / no blocks / bzip2 failure, 3 zlib failure, 5 unknown compression code,
    // VXS_ERROR_DATA damaged file, VXS_ERROR_ARGUMENT region not inside the image.
    int readImage(void* buffer, const vxs_ROI& roi, int numThreads);

    // Worker bodies, each run on its own thread by writeImage / readImage.
    void blockCompressor(const vxs_imageSource& source, std::vector<int32_t>& compressedSizes,
                         std::atomic<uint64_t>& nextBlock, std::vector<int32_t>& blockOwner,
                         vxs_circular_dequeue& queue, int32_t threadIndex, int32_t& errorFlag);
    void blockWriter(FILE* fid, const std::vector<int32_t>& compressedSizes,
                     const std::vector<int32_t>& blockOwner,
                     std::vector<std::unique_ptr<vxs_circular_dequeue>>& queues, int32_t& errorFlag);
    void blockUncompressor(char* buffer, std::atomic<uint64_t>& nextBlock, const vxs_ROI& roi,
                           uint64_t storedCapacity, int32_t& errorFlag);

private:
    int writeImageFrom(const vxs_imageSource& source, int numThreads);
};

// Threads to use for a requested count: counts <= 0 mean one per logical processor.
int vxsResolveThreadCount(int numThreads);
