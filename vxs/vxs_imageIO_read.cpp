/*
 * Fills a caller's buffer with a rectangular region of a block-compressed 5D image, decoding the
 * blocks on several threads. readImage makes sure a usable offset table is in memory, checks the
 * region and allocates the buffers, then starts workers that draw block numbers from one atomic
 * counter. Each worker opens the file itself, reads the stored bytes of a block, decodes them and
 * copies the part that overlaps the region. The workers need no lock for the output because
 * different blocks cover different voxels. A failure is reported as a line of text and as a code
 * in the worker's own flag, which readImage examines after joining.
 */
#include "vxs_imageIO.h"

#include "vxs_print.h"

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <fcntl.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>

namespace {

// Reads exactly n bytes at offset; false on an error or an early end of file.
bool readAt(int fd, char* dst, uint64_t n, uint64_t offset)
{
    // pread may deliver fewer bytes than asked, so the loop continues from where the last call
    // stopped. A result of 0 with bytes still wanted means the file ended early and counts as
    // failure; an interrupted call is simply repeated.
    while (n > 0) {
        const ssize_t got = pread(fd, dst, size_t(n), off_t(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        dst += got;
        n -= uint64_t(got);
        offset += uint64_t(got);
    }
    return true;
}

} // namespace

// The buffer receives the region tightly packed, x fastest, with the region's own extents. The
// header is read only when the offset table is empty; otherwise the table in memory is used with
// filename. After a non-zero return the buffer may be partly filled.
int vxs_imageIO::readImage(void* buffer, const vxs_ROI& roi, int numThreads)
{
    if (filename.empty()) {
        vxsPrintLine("ERROR: Filename has not been defined. We cannot read image", std::cerr);
        return 3;
    }
    if (header.blockOffsets.empty()) {
        const int err = header.readHeader(filename, [this](const std::string& line) { reportFailure(line); });
        if (err > 0)
            return err;
        if (header.blockOffsets.empty()) {
            vxsPrintLine("ERROR: Image to read has not blocks", std::cerr);
            return 2;
        }
    }
    // The header is public and may have been changed since it was read or written.
    std::string why;
    // The size comparison matters because the accessors answer an index beyond the table with
    // length 0 and offset -1, and the workers use those values without checking the index.
    // checkLayout leaves why empty when it accepts, so an empty why here means that the table has
    // the wrong size.
    if (!header.checkLayout(why) || header.blockOffsets.size() != header.numberOfBlocks()) {
        if (why.empty())
            why = "the offset table does not match the block grid";
        reportFailure("ERROR: readImage: file " + filename + " cannot be read: " + why);
        return VXS_ERROR_DATA;
    }
    if (!roi.isInside(header.dims)) {
        reportFailure("ERROR: readImage: the region to read is not inside the image of file " +
                     filename);
        return VXS_ERROR_ARGUMENT;
    }
    if (!buffer) {
        reportFailure("ERROR: readImage: no buffer given for the region");
        return VXS_ERROR_ARGUMENT;
    }

    const uint64_t N = header.numberOfBlocks();
    // More workers than blocks would have nothing to do: 16 requested threads on 3 blocks become
    // 3.
    const int T = int(std::min<uint64_t>(uint64_t(vxsResolveThreadCount(numThreads)), N));
    const uint64_t storedCapacity =
        header.compressionImplemented() ? header.storedBlockCapacityInBytes() : 0;

    // Each worker's buffers, sized from the header: allocated here, where a refusal can still
    // be reported, rather than inside the workers.
    std::vector<std::unique_ptr<char[]>> decoded, stored;
    std::vector<std::thread> workers;
    // One flag per worker, so no two threads write the same element. The vector must keep its size
    // while they run, since each holds a reference into it.
    std::vector<int32_t> flags;
    try {
        flags.assign(size_t(T), 0);
        for (int k = 0; k < T; k++) {
            decoded.emplace_back(new char[header.blockSizeInBytes()]);
            stored.emplace_back(new char[std::max<uint64_t>(storedCapacity, 1)]);
        }
        workers.reserve(size_t(T));
    } catch (const std::bad_alloc&) {
        reportFailure("ERROR: readImage: not enough memory to read file " + filename);
        return VXS_ERROR_RESOURCES;
    }

    std::atomic<uint64_t> nextBlock(0);
    why.clear();
    const bool started = vxsStartThreads(
        workers, T,
        [&](int k) {
            return std::thread(&vxs_imageIO::blockUncompressor, this, static_cast<char*>(buffer),
                               std::ref(nextBlock), std::cref(roi), decoded[k].get(),
                               stored[k].get(), storedCapacity, std::ref(flags[k]));
        },
        why);
    if (!started) {
        reportFailure("ERROR: readImage: no thread could be started to read file " + filename +
                     ": " + why);
        return VXS_ERROR_RESOURCES;
    }
    // The workers refer to nextBlock, roi, flags and the buffers of this call, so all must have
    // ended before the function returns or reads a flag.
    for (auto& w : workers)
        w.join();
    // The code returned is that of the lowest-numbered worker that failed, which need not be the
    // one that failed first.
    for (int32_t f : flags)
        if (f != 0)
            return f;
    return 0;
}

// Runs in each worker until the block counter is used up. A damaged block doesn't stop it: the
// failure is noted, zeros take the place of the data and the next block is tried. A good block
// leaves errorFlag alone, so an earlier failure stays visible; a later failure replaces its code.
void vxs_imageIO::blockUncompressor(char* buffer, std::atomic<uint64_t>& nextBlock,
                                    const vxs_ROI& roi, char* decoded, char* stored,
                                    uint64_t storedCapacity, int32_t& errorFlag)
{
    errorFlag = 0;
    const int fd = open(filename.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        reportFailure("ERROR: blockUncompressor: thread opening file " + filename);
        errorFlag = 3;
        return;
    }
    const uint64_t bpe = header.bytesPerElement();
    const uint64_t N = header.numberOfBlocks();
    const uint32_t rawBlockBytes = uint32_t(header.blockSizeInBytes());
    const uint64_t dataStart = header.firstBlockByte();
    uint64_t r[5];
    // Byte strides of the output region. For 2-byte elements and a region of 10 x 20 in x and y,
    // r[1] is 20 bytes per row and r[2] is 400 bytes per plane.
    r[0] = bpe;
    for (int d = 1; d < 5; d++)
        r[d] = r[d - 1] * roi.extent(d - 1);

    // fetch_add hands each block number to exactly one worker. The counter runs past N by one step
    // per worker, which ends their loops.
    for (uint64_t i = nextBlock.fetch_add(1); i < N; i = nextBlock.fetch_add(1)) {
        uint32_t start[5], ext[5];
        header.blockOriginAndExtent(i, start, ext);
        bool overlaps = true;
        // Region bounds are inclusive. With blocks of 96 and a region from 100 to 120, the block
        // at 0 ends at 95 and is skipped, while the block at 96 overlaps. The nominal block end
        // also serves for a clipped edge block, because the region itself lies inside the image.
        for (int d = 0; d < 5; d++)
            overlaps = overlaps && start[d] <= roi.upperBound[d] &&
                       uint64_t(start[d]) + header.blockSize[d] - 1 >= roi.lowerBound[d];
        if (!overlaps)
            continue;

        const uint64_t payload = header.payloadInBytes(ext);
        const uint64_t len = header.blockCompressedSizeInBytes(i);
        const uint64_t off = uint64_t(header.blockCompressedOffset(i));
        const std::string block = std::to_string(i);
        bool good = false;
        // The order of these tests matters: the length must be known to fit before readAt fills
        // stored, which has storedCapacity bytes, and decoding may start only after the whole
        // block was read.
        if (!header.compressionImplemented()) {
            reportFailure("ERROR: workerfunc: decompression type not implemented");
            errorFlag = 5;
        } else if (len > storedCapacity) {
            reportFailure("ERROR: blockUncompressor: block " + block + " of file " + filename +
                         " is longer than any stored block can be");
            errorFlag = VXS_ERROR_DATA;
        } else if (!readAt(fd, stored, len, dataStart + off)) {
            reportFailure("ERROR: blockUncompressor: file " + filename + " ends inside block " +
                         block);
            errorFlag = VXS_ERROR_DATA;
        } else if (header.compressionType == 0) {
            if (len == payload) {
                std::memcpy(decoded, stored, size_t(len));
                good = true;
            } else {
                reportFailure("ERROR: blockUncompressor: block " + block + " of file " + filename +
                             " holds " + std::to_string(len) + " bytes instead of " +
                             std::to_string(payload));
                errorFlag = VXS_ERROR_DATA;
            }
        } else if (header.compressionType == 1) {
            // On entry destLen is the room in decoded, on return the number of bytes produced.
            unsigned int destLen = rawBlockBytes;
            const int rc = BZ2_bzBuffToBuffDecompress(decoded, &destLen, stored,
                                                      (unsigned int)len, 0, 0);
            // A stream that decodes to fewer bytes than the block holds is damaged too.
            good = rc == BZ_OK && destLen == payload;
            if (!good) {
                reportFailure("ERROR: workerfunc: uncompressing data at block " + block);
                errorFlag = 2;
            }
        } else {
            z_stream strm;
            std::memset(&strm, 0, sizeof(strm));
            int rc = inflateInit(&strm);
            if (rc == Z_OK) {
                strm.next_in = reinterpret_cast<Bytef*>(stored);
                strm.avail_in = uInt(len);
                strm.next_out = reinterpret_cast<Bytef*>(decoded);
                strm.avail_out = rawBlockBytes;
                rc = inflate(&strm, Z_FINISH);
                // avail_out stops inflate at the end of decoded; comparing total_out with payload
                // then detects a stream that yields too little.
                good = (rc == Z_OK || rc == Z_STREAM_END) && strm.total_out == payload;
                inflateEnd(&strm);
            }
            if (!good) {
                reportFailure("ERROR: workerfunc: uncompressing data at block " + block +
                             " with zlib. Error code " + std::to_string(rc));
                errorFlag = 3;
            }
        }
        // A block that failed reads as zeros, never as the data of an earlier block.
        if (!good)
            std::memset(decoded, 0, size_t(payload));

        // Copy the overlap, row by row.
        uint64_t c[5], o[5], e[5];
        // Strides inside the decoded block follow its clipped extents, not the nominal block size,
        // because an edge block is stored packed.
        c[0] = bpe;
        for (int d = 1; d < 5; d++)
            c[d] = c[d - 1] * ext[d - 1];
        for (int d = 0; d < 5; d++) {
            // Within the block, o is the first index to copy and e is one past the last. For a
            // block of 96 starting at 96 and a region from 100 to 120, o is 4 and e is 25, giving
            // the 21 voxels 100 to 120.
            o[d] = start[d] >= roi.lowerBound[d] ? 0 : roi.lowerBound[d] - start[d];
            e[d] = uint64_t(start[d]) + ext[d] - 1 <= roi.upperBound[d]
                       ? ext[d]
                       : uint64_t(roi.upperBound[d]) - start[d] + 1;
        }
        const uint64_t rowBytes = (e[0] - o[0]) * bpe;
        // Where the row begins in x in the output; in the example above 96 + 4 - 100 = 0, the left
        // edge of the region.
        const uint64_t x0 = (start[0] + o[0] - roi.lowerBound[0]) * r[0];
        for (uint64_t t = o[4]; t < e[4]; t++)
            for (uint64_t ch = o[3]; ch < e[3]; ch++)
                for (uint64_t z = o[2]; z < e[2]; z++)
                    for (uint64_t y = o[1]; y < e[1]; y++) {
                        const char* src =
                            decoded + o[0] * c[0] + y * c[1] + z * c[2] + ch * c[3] + t * c[4];
                        char* dst = buffer + x0 + (start[1] + y - roi.lowerBound[1]) * r[1] +
                                    (start[2] + z - roi.lowerBound[2]) * r[2] +
                                    (start[3] + ch - roi.lowerBound[3]) * r[3] +
                                    (start[4] + t - roi.lowerBound[4]) * r[4];
                        std::memcpy(dst, src, size_t(rowBytes));
                    }
    }
    close(fd);
}
