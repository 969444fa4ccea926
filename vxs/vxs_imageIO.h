#pragma once
// Reader/writer of one vxs file: parallel block compression with one sequential writer thread,
// and parallel region reading that touches only the blocks overlapping the region.

#include "vxs_ROI.h"
#include "vxs_circular_dequeue.h"
#include "vxs_image_header.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

// Where the writer gathers block rows from: one contiguous image, or one buffer per plane
// (plane z + dims[2] * (c + dims[3] * t), each dims[0] * dims[1] elements). A contiguous image may
// start at a later plane than 0 (one block row written on its own).
struct vxs_imageSource {
    const char* image = nullptr;
    const void* const* planes = nullptr;
    uint64_t firstPlane = 0;
};

class vxs_imageIO {
public:
    vxs_image_header header;
    std::string filename;
    std::mutex blockMutex;
    std::condition_variable blockReady;

    // Where the lines ("ERROR: ...") saying why a read or write failed go, from any of its threads:
    // printed on standard output unless set, for a caller that reports the failure itself.
    std::function<void(const std::string& line)> failureLines;

    explicit vxs_imageIO(const std::string& filename = std::string());
    ~vxs_imageIO();

    // Gives line to failureLines, or prints it.
    void reportFailure(const std::string& line) const;
    vxs_imageIO(const vxs_imageIO&) = delete;
    vxs_imageIO& operator=(const vxs_imageIO&) = delete;

    // Writes the whole image (bytesPerElement * prod(dims) bytes, x fastest). The header must be
    // filled by setFields. numThreads <= 0: one compressor per thread of the
    // process (vxsProcessThreadCount). The file is
    // written under a temporary name and renamed over filename only when complete, so a refused
    // or failed write leaves a previous file of that name as it was (see vxs_atomic_file.h).
    // 0 on success; 2 bzip2, 3 zlib, 5 unknown compression code or an output that cannot be
    // created, VXS_ERROR_DATA a write, sync or rename failed, VXS_ERROR_ARGUMENT the image cannot
    // be stored, VXS_ERROR_RESOURCES no memory or thread for the write. Every refusal (codes 5
    // and 6 of the request, 7 of the memory) comes before the output is created.
    int writeImage(const void* buffer, int numThreads);
    // The same from a list of planes (see vxs_imageSource).
    int writeImagePlanes(const void* const* planes, int numThreads);

    // The same file written block row by block row, for images too large to hold: only one row of
    // planes is needed at a time. beginImageRows refuses, checks and creates the output as
    // writeImage does and leaves in header.blockSize the block extents written (cut at the image
    // border). writeImageRow takes the next imageRowPlanes() planes, in the order of their plane
    // index (see vxs_imageSource), x fastest. finishImageRows completes the file and renames it
    // over filename. Block extents along channels and time points must be 1. The codes are
    // writeImage's; after a failure the temporary file is gone and every later call returns the
    // same code. An object destroyed before finishImageRows leaves a previous file as it was.
    int beginImageRows(int numThreads);
    int writeImageRow(const void* planes);
    int finishImageRows();
    // Planes the next writeImageRow takes; 0 when all are written or no rows are being written.
    uint32_t imageRowPlanes() const;

    // Reads region roi into buffer (bytesPerElement * roi.numberOfElements() bytes, x fastest).
    // Reads the header first when no offset table is held. numThreads <= 0: one worker per
    // thread of the process (vxsProcessThreadCount). 0 on success; 3 no file name or a worker cannot open the file, 2 header
    // unreadable / no blocks / bzip2 failure, 3 zlib failure, 5 unknown compression code,
    // VXS_ERROR_DATA damaged file, VXS_ERROR_ARGUMENT region not inside the image,
    // VXS_ERROR_RESOURCES no memory or thread for the read.
    int readImage(void* buffer, const vxs_ROI& roi, int numThreads);

    // Worker bodies, each run on its own thread by writeImage / readImage. Their buffers come
    // from the caller, allocated before any thread starts, so that a worker never allocates.
    // Both handle the blocks nextBlock (firstBlock) up to endBlock.
    void blockCompressor(const vxs_imageSource& source, std::vector<int32_t>& compressedSizes,
                         std::atomic<uint64_t>& nextBlock, uint64_t endBlock,
                         std::vector<int32_t>& blockOwner, vxs_circular_dequeue& queue,
                         int32_t threadIndex, char* scratch, int32_t& errorFlag);
    void blockWriter(FILE* fid, uint64_t firstBlock, uint64_t endBlock,
                     const std::vector<int32_t>& compressedSizes,
                     const std::vector<int32_t>& blockOwner,
                     std::vector<std::unique_ptr<vxs_circular_dequeue>>& queues, char* output,
                     int64_t outputBytes, uint64_t& storedBytes, int32_t& errorFlag);
    void blockUncompressor(char* buffer, std::atomic<uint64_t>& nextBlock, const vxs_ROI& roi,
                           char* decoded, char* stored, uint64_t storedCapacity,
                           int32_t& errorFlag);

private:
    // Set under blockMutex when no compressor could be started: the writer thread then stops
    // waiting for blocks that will never come.
    bool writeAbandoned = false;

    // One write in progress: the output, the compressors' queues and the blocks done so far.
    struct writeSession;
    std::unique_ptr<writeSession> session;
    int sessionFailure = 0;  // code of a failed row write, returned by the calls after it

    int writeImageFrom(const vxs_imageSource& source, int numThreads);
    // Checks the header (and that every plane has a buffer when planes is given), allocates (the
    // output buffer sized for heldBytes of image at a time) and creates the output with its
    // header; the refusals of writeImage.
    int openSession(int numThreads, uint64_t heldBytes, const void* const* planes);
    // Compresses and writes the blocks from the session's next block up to endBlock.
    int writeBlocks(const vxs_imageSource& source, uint64_t endBlock);
    // Block table, flush, rename.
    int closeSession();
    int failSession(int code);
};

// Threads to use for a requested count: counts <= 0 mean the process's thread count
// (vxsProcessThreadCount of vxs_thread_count.h).
int vxsResolveThreadCount(int numThreads);

// Starts up to count threads, thread k made by start(k), and keeps those the system allows: the
// work is handed out by a shared counter, so fewer threads still do all of it. False, with the
// system's reason in why, when not one could be started. threads must have room for count.
template <class Start>
bool vxsStartThreads(std::vector<std::thread>& threads, int count, Start start, std::string& why)
{
    for (int k = 0; k < count; k++) {
        try {
            threads.push_back(start(k));
        } catch (const std::system_error& e) {
            why = e.what();
            return !threads.empty();
        }
    }
    return true;
}
