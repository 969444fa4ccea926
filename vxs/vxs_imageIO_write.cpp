/*
 * Compresses an image block by block on several threads and writes the results in block order to a
 * temporary that replaces the target only after complete success. openSession checks, allocates
 * and writes a header whose offset table is still a placeholder; writeBlocks runs the compressors
 * and one writer over a range of blocks; closeSession fills in the table and commits. Each
 * compressor passes its blocks to the writer through its own queue and announces them under
 * blockMutex. An image can be given whole, as separate planes, or row by row with beginImageRows,
 * repeated writeImageRow and finishImageRows, where the session keeps the state between calls.
 */
#include "vxs_imageIO.h"

#include "vxs_atomic_file.h"
#include "vxs_print.h"

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <thread>

namespace {

// Passes the code back so that a caller can report and return in one statement. Callers that
// choose their own code pass 0 and ignore the result.
int refuseWrite(const vxs_imageIO& io, const std::string& why, int code)
{
    io.reportFailure("ERROR: writeImage: cannot write file " + io.filename + ": " + why);
    return code;
}

} // namespace

vxs_imageIO::vxs_imageIO(const std::string& filename_) : filename(filename_) {}

// Compressors and reading workers call this from their own threads, so a function set in
// failureLines must cope with simultaneous calls.
void vxs_imageIO::reportFailure(const std::string& line) const
{
    if (failureLines)
        failureLines(line);
    else
        vxsPrintLine(line);
}

int vxs_imageIO::writeImage(const void* buffer, int numThreads)
{
    vxs_imageSource source;
    source.image = static_cast<const char*>(buffer);
    if (!buffer) {
        reportFailure("ERROR: writeImage: no image buffer given");
        return VXS_ERROR_ARGUMENT;
    }
    return writeImageFrom(source, numThreads);
}

// Takes one pointer per xy plane, dims[2] * dims[3] * dims[4] in all, ordered with z fastest, then
// channel, then time. openSession refuses a null entry before the output is created.
int vxs_imageIO::writeImagePlanes(const void* const* planes, int numThreads)
{
    vxs_imageSource source;
    source.planes = planes;
    if (!planes) {
        reportFailure("ERROR: writeImage: no image buffer given");
        return VXS_ERROR_ARGUMENT;
    }
    return writeImageFrom(source, numThreads);
}

// State that lives from openSession to closeSession or failSession, across several writeBlocks
// calls in row mode. Destroying it without a commit removes the temporary through its out member.
struct vxs_imageIO::writeSession {
    uint64_t numBlocks = 0;
    int threads = 0;
    // compressedSizes and blockOwner have one entry per block, and -1 means not compressed yet.
    // blockOwner names the queue that holds the block; flags has one entry per compressor.
    std::vector<int32_t> compressedSizes, blockOwner, flags;
    std::vector<std::unique_ptr<vxs_circular_dequeue>> queues;
    std::vector<std::unique_ptr<char[]>> scratch;
    std::unique_ptr<char[]> output;
    int64_t outputBytes = 0;
    vxs_atomicFile out;
    bool writesSucceeded = false; // every write so far reached the file
    uint64_t nextBlock = 0;   // first block not yet written
    uint64_t storedBytes = 0; // block data written so far
    uint64_t nextPlane = 0;   // first plane of the next block row
};

// Defined here because destroying the session pointer needs the complete writeSession type, which
// exists only in this source.
vxs_imageIO::~vxs_imageIO() = default;

// On success a session is open and header.blockSize holds the clamped extents; on failure session
// stays null. heldBytes is the amount of image data the caller has in memory and serves to size
// the output buffer. planes may be null, which skips the check of the plane pointers.
int vxs_imageIO::openSession(int numThreads, uint64_t heldBytes, const void* const* planes)
{
    // Everything is checked and allocated before the output is created, so that a refused write
    // leaves a previous file of the same name as it was.
    session.reset();
    std::unique_ptr<writeSession> w(new (std::nothrow) writeSession);
    if (!w)
        return refuseWrite(*this, "not enough memory", VXS_ERROR_RESOURCES);
    vxs_image_header clamped; // the fields without the offset table, which is rebuilt anyway
    clamped.setFields(header.dims, header.dataType, header.voxelSize, header.blockSize,
                      header.compressionType, header.metadata, header.version);
    // A block larger than the image is cut to it, so a block extent of 96 on an image extent of 50
    // becomes 50. This keeps scratch buffers and queue slots from being larger than a block can
    // fill.
    for (int d = 0; d < 5; d++)
        clamped.blockSize[d] = std::min(clamped.blockSize[d], clamped.dims[d]);
    auto refuse = [&](const std::string& why, int code) { return refuseWrite(*this, why, code); };
    std::string why;
    if (!clamped.checkLayout(why))
        return refuse(why, VXS_ERROR_ARGUMENT);
    if (!clamped.compressionImplemented())
        return refuse("compression type not implemented", 5);
    // Stored lengths travel in 32-bit integers too.
    const uint64_t S = clamped.storedBlockCapacityInBytes();
    if (S > vxs_image_header::maxRawBlockBytes)
        return refuse("a stored block may need " + std::to_string(S) + " bytes (2^31 or more)",
                      VXS_ERROR_ARGUMENT);
    if (planes) {
        const uint64_t numPlanes = uint64_t(clamped.dims[2]) * clamped.dims[3] * clamped.dims[4];
        for (uint64_t p = 0; p < numPlanes; p++)
            if (!planes[p])
                return refuse("no buffer given for plane " + std::to_string(p), VXS_ERROR_ARGUMENT);
    }

    const uint64_t N = clamped.numberOfBlocks();
    const int T = int(std::min<uint64_t>(uint64_t(vxsResolveThreadCount(numThreads)), N));
    // Blocks per compressor, rounded up; a queue needs no more slots than that. 10 blocks on 4
    // threads give 3 each, so Q is 3. 1000 blocks on 8 threads give 125, and the thread count
    // limits Q to 8.
    const uint64_t perThread = (N + T - 1) / T;
    const int32_t Q = int32_t(std::min<uint64_t>(perThread, std::min(std::max(T, 5), 20)));
    // A tenth of the held data, at most 524288000 bytes, but at least one full slot. The lower
    // limit is what lets blockWriter put any block into an empty buffer.
    const int64_t B = std::max<int64_t>(
        std::min<int64_t>(int64_t(heldBytes / 10), 524288000), int64_t(S));
    w->numBlocks = N;
    w->threads = T;
    w->outputBytes = B;
    try {
        w->compressedSizes.assign(N, -1);
        w->blockOwner.assign(N, -1);
        // The table needs its final length before writeHeader runs, because that call reserves its
        // place in the file ahead of the block data.
        header.resizeBlockOffsets(N);
        w->flags.assign(T, 0);
        for (int k = 0; k < T; k++) {
            w->queues.emplace_back(new vxs_circular_dequeue(int64_t(S), Q));
            w->scratch.emplace_back(new char[clamped.blockSizeInBytes()]);
        }
        w->output.reset(new char[size_t(B)]);
    } catch (const std::bad_alloc&) {
        return refuse("not enough memory", VXS_ERROR_RESOURCES);
    }

    if (!w->out.open(filename)) {
        reportFailure("ERROR: file " + filename + " could not be opened");
        return 5;
    }
    // The clamped extents go into the header before it is written and before any compressor
    // starts, since both take the block grid from it.
    std::copy(clamped.blockSize, clamped.blockSize + 5, header.blockSize);
    // A failed write is reported once the blocks are done, like every other write failure.
    w->writesSucceeded = header.writeHeader(w->out.file()) == 0;
    session = std::move(w);
    return 0;
}

// Handles the blocks from session->nextBlock up to but excluding endBlock, which must be larger,
// and joins its threads before returning. The source therefore has to stay valid only during the
// call. A compression failure is returned at once; a failed file write just clears
// writesSucceeded, and closeSession reports it.
int vxs_imageIO::writeBlocks(const vxs_imageSource& source, uint64_t endBlock)
{
    writeSession& w = *session;
    const uint64_t firstBlock = w.nextBlock;
    const int T = int(std::min<uint64_t>(uint64_t(w.threads), endBlock - firstBlock));
    auto refuse = [&](const std::string& why, int code) { return refuseWrite(*this, why, code); };
    std::string why;
    std::vector<std::thread> compressors;
    try {
        compressors.reserve(size_t(T));
    } catch (const std::bad_alloc&) {
        return refuse("not enough memory", VXS_ERROR_RESOURCES);
    }
    std::atomic<uint64_t> nextBlock(firstBlock);
    int32_t writerFlag = 0;
    writeAbandoned = false;
    std::thread writer;
    try {
        // The writer starts before the compressors. If it can't start, nothing else is running
        // yet, whereas compressors without a writer would wait on full queues.
        writer = std::thread(&vxs_imageIO::blockWriter, this, w.out.file(), firstBlock, endBlock,
                             std::cref(w.compressedSizes), std::cref(w.blockOwner),
                             std::ref(w.queues), w.output.get(), w.outputBytes,
                             std::ref(w.storedBytes), std::ref(writerFlag));
    } catch (const std::system_error& e) {
        return refuse(std::string("no thread could be started: ") + e.what(), VXS_ERROR_RESOURCES);
    }
    const bool started = vxsStartThreads(
        compressors, T,
        [&](int k) {
            return std::thread(&vxs_imageIO::blockCompressor, this, std::cref(source),
                               std::ref(w.compressedSizes), std::ref(nextBlock), endBlock,
                               std::ref(w.blockOwner), std::ref(*w.queues[k]), int32_t(k),
                               w.scratch[k].get(), std::ref(w.flags[k]));
        },
        why);
    if (!started) {
        {
            // The flag is set under the mutex so that the change can't fall between the writer's
            // test and its going to sleep, which would lose the wake-up and leave join waiting.
            std::lock_guard<std::mutex> lock(blockMutex);
            writeAbandoned = true;
        }
        blockReady.notify_all();
        writer.join();
        return refuse("no thread could be started: " + why, VXS_ERROR_RESOURCES);
    }
    for (auto& t : compressors)
        t.join();
    writer.join();
    w.nextBlock = endBlock;

    // A failed block leaves the temporary unfinished: it is removed, never renamed.
    for (int32_t f : w.flags)
        if (f != 0)
            return f;
    // Cleared here and not set again, so one failed write in any row decides the outcome of the
    // whole session.
    if (writerFlag != 0)
        w.writesSucceeded = false;
    return 0;
}

int vxs_imageIO::closeSession()
{
    writeSession& w = *session;
    FILE* fid = w.out.file();
    // The chain stops at the first failure, so commit is reached only with all block data and the
    // table written. The seek goes to the end of the fixed fields, where the placeholder table is
    // overwritten with the real block ends.
    const bool written =
        w.writesSucceeded &&
        std::fseek(fid, long(vxs_image_header::fixedPartBytes), SEEK_SET) == 0 &&
        header.writeBlockOffsets(fid) == 0 && w.out.commit();
    session.reset();
    if (!written) {
        reportFailure("ERROR: writeImage: writing file " + filename +
                     " failed (disk full or I/O error)");
        return VXS_ERROR_DATA;
    }
    return 0;
}

int vxs_imageIO::failSession(int code)
{
    session.reset(); // removes the temporary
    return code;
}

int vxs_imageIO::writeImageFrom(const vxs_imageSource& source, int numThreads)
{
    const int opened = openSession(numThreads, header.imageSizeInBytes(), source.planes);
    if (opened != 0)
        return opened;
    const int written = writeBlocks(source, session->numBlocks);
    return written != 0 ? failSession(written) : closeSession();
}

// Starts row mode, in which the caller hands over one layer of blocks at a time. A row's planes
// must belong to a single channel and time point, so blocks may not span several of either. The
// result is kept in sessionFailure, which later calls return unchanged while it isn't 0.
int vxs_imageIO::beginImageRows(int numThreads)
{
    sessionFailure = 0;
    if ((header.blockSize[3] != 1 && header.dims[3] != 1) ||
        (header.blockSize[4] != 1 && header.dims[4] != 1)) {
        return sessionFailure = refuseWrite(*this, "blocks span more than one channel or time point",
                                            VXS_ERROR_ARGUMENT);
    }
    // The block extent isn't clamped yet at this point, hence the minimum with the image depth.
    const uint64_t rowBytes = header.bytesPerElement() * header.dims[0] * header.dims[1] *
                              std::min(header.blockSize[2], header.dims[2]);
    return sessionFailure = openSession(numThreads, rowBytes, nullptr);
}

// Tells how many planes the next writeImageRow expects; 0 means that none remain or no session is
// open. With dims[2] = 20 and blocks 8 deep the answers are 8, 8 and 4, then 8 again for the next
// channel.
uint32_t vxs_imageIO::imageRowPlanes() const
{
    if (!session)
        return 0;
    const uint64_t numPlanes = uint64_t(header.dims[2]) * header.dims[3] * header.dims[4];
    if (session->nextPlane >= numPlanes)
        return 0;
    const uint32_t z = uint32_t(session->nextPlane % header.dims[2]);
    return std::min(header.blockSize[2], header.dims[2] - z);
}

// planes points to the contiguous planes of the next row, as many as imageRowPlanes gives. A
// failure ends the session and is remembered. A non-zero count also proves that a session is open,
// so it can be used below.
int vxs_imageIO::writeImageRow(const void* planes)
{
    if (sessionFailure != 0)
        return sessionFailure;
    const uint32_t count = imageRowPlanes();
    if (!planes || count == 0) {
        refuseWrite(*this, planes ? "every row is already written" : "no image buffer given", 0);
        return sessionFailure = failSession(VXS_ERROR_ARGUMENT);
    }
    uint64_t nb[5];
    header.blocksPerDimension(nb);
    vxs_imageSource source;
    source.image = static_cast<const char*>(planes);
    source.firstPlane = session->nextPlane;
    // Block numbers run fastest in x, then y, so a row is a contiguous range: with 3 x 2 blocks
    // per layer each call advances by 6.
    const int written = writeBlocks(source, session->nextBlock + nb[0] * nb[1]);
    if (written != 0)
        return sessionFailure = failSession(written);
    session->nextPlane += count;
    return 0;
}

// Refuses an incomplete image and discards the temporary. After a success the session is gone, so
// a second call is refused too.
int vxs_imageIO::finishImageRows()
{
    if (sessionFailure != 0)
        return sessionFailure;
    if (!session || imageRowPlanes() != 0) {
        refuseWrite(*this, "not every block row was given", 0);
        return sessionFailure = failSession(VXS_ERROR_ARGUMENT);
    }
    return sessionFailure = closeSession();
}

// Takes blocks until endBlock. Even a failed block commits its slot and publishes a length of 0,
// because the writer waits for each block in turn and would otherwise never pass this one.
void vxs_imageIO::blockCompressor(const vxs_imageSource& source,
                                  std::vector<int32_t>& compressedSizes,
                                  std::atomic<uint64_t>& nextBlock, uint64_t endBlock,
                                  std::vector<int32_t>& blockOwner, vxs_circular_dequeue& queue,
                                  int32_t threadIndex, char* scratch, int32_t& errorFlag)
{
    errorFlag = 0;
    const uint64_t bpe = header.bytesPerElement();
    const uint64_t S = uint64_t(queue.slotSize);
    const uint32_t rawBlockBytes = uint32_t(header.blockSizeInBytes());
    // bzip2's block size in units of 100000 bytes, rounded up and limited to 9. A raw block of
    // 147456 bytes gives 2, enough to hold it in one bzip2 block.
    const int F = int(std::min<uint64_t>((rawBlockBytes + 99999) / 100000, 9));
    const uint64_t planeBytes = bpe * header.dims[0] * header.dims[1];

    for (uint64_t i = nextBlock.fetch_add(1); i < endBlock; i = nextBlock.fetch_add(1)) {
        uint32_t start[5], ext[5];
        header.blockOriginAndExtent(i, start, ext);
        const uint32_t payload = uint32_t(header.payloadInBytes(ext));

        // Gather the block rows, x fastest, into the scratch buffer.
        const uint64_t rowBytes = ext[0] * bpe;
        char* out = scratch;
        for (uint64_t t = start[4]; t < uint64_t(start[4]) + ext[4]; t++)
            for (uint64_t c = start[3]; c < uint64_t(start[3]) + ext[3]; c++)
                for (uint64_t z = start[2]; z < uint64_t(start[2]) + ext[2]; z++)
                    for (uint64_t y = start[1]; y < uint64_t(start[1]) + ext[1]; y++) {
                        // Plane number in the whole image. With 20 planes per channel, z = 3 in
                        // channel 1 at time 0 is plane 23. Subtracting firstPlane makes it
                        // relative to the buffer, which in row mode begins at the current row.
                        const uint64_t plane =
                            z + uint64_t(header.dims[2]) * (c + uint64_t(header.dims[3]) * t);
                        const char* planeStart =
                            source.image
                                ? source.image + (plane - source.firstPlane) * planeBytes
                                : static_cast<const char*>(source.planes[plane]);
                        const char* row = planeStart + (start[0] + y * header.dims[0]) * bpe;
                        std::memcpy(out, row, rowBytes);
                        out += rowBytes;
                    }

        char* slot = queue.acquireWriteSlot();
        int32_t length = 0;
        switch (header.compressionType) {
        case 0:
            std::memcpy(slot, scratch, payload);
            length = int32_t(payload);
            break;
        case 1: {
            unsigned int destLen = (unsigned int)S;
            const int r = BZ2_bzBuffToBuffCompress(slot, &destLen, scratch, payload, F, 0, 30);
            if (r != BZ_OK) {
                reportFailure("ERROR: workerfunc: compressing data at block " + std::to_string(i) +
                             " with bzip2. Error code " + std::to_string(r));
                errorFlag = 2;
            } else {
                length = int32_t(destLen);
            }
            break;
        }
        case 2: {
            z_stream strm;
            std::memset(&strm, 0, sizeof(strm));
            int r = deflateInit(&strm, Z_DEFAULT_COMPRESSION);
            if (r == Z_OK) {
                strm.next_in = reinterpret_cast<Bytef*>(scratch);
                strm.avail_in = payload;
                strm.next_out = reinterpret_cast<Bytef*>(slot);
                strm.avail_out = uInt(S);
                // Input and output are given in full, so one call must finish the stream. Anything
                // but Z_STREAM_END means it is incomplete and can't be stored.
                r = deflate(&strm, Z_FINISH);
                if (r == Z_STREAM_END)
                    length = int32_t(S - strm.avail_out);
                deflateEnd(&strm);
            }
            if (r != Z_STREAM_END) {
                reportFailure("ERROR: workerfunc: compressing data at block " + std::to_string(i) +
                             " with zlib. Error code " + std::to_string(r));
                errorFlag = 3;
            }
            break;
        }
        default:
            reportFailure("ERROR: workerfunc: compression type not implemented");
            errorFlag = 5;
            break;
        }
        // Must come before the block is announced: the writer reads the front slot as soon as it
        // sees the length and the owner.
        queue.commitWriteSlot();

        {
            std::lock_guard<std::mutex> lock(blockMutex);
            compressedSizes[i] = length;
            blockOwner[i] = threadIndex;
        }
        blockReady.notify_all();
    }
}

// Writes blocks in rising order whichever compressor finishes first. The front slot of a queue is
// the right one because a compressor draws rising block numbers and fills its queue in that order.
// If thread 0 takes blocks 0 and 2 and thread 1 takes 1, the writer visits queues 0, 1, 0.
void vxs_imageIO::blockWriter(FILE* fid, uint64_t firstBlock, uint64_t endBlock,
                              const std::vector<int32_t>& compressedSizes,
                              const std::vector<int32_t>& blockOwner,
                              std::vector<std::unique_ptr<vxs_circular_dequeue>>& queues,
                              char* output, int64_t outputBytes, uint64_t& storedBytes,
                              int32_t& errorFlag)
{
    errorFlag = 0;
    // After the first failed write the blocks are still drained so that no compressor waits
    // forever on a full queue; nothing more is written.
    bool ok = true;
    int64_t used = 0;
    for (uint64_t i = firstBlock; i < endBlock; i++) {
        {
            std::unique_lock<std::mutex> lock(blockMutex);
            blockReady.wait(lock, [&] {
                return writeAbandoned || (compressedSizes[i] >= 0 && blockOwner[i] >= 0);
            });
            // True only after abandonment. A block that was already announced would still be
            // handled, even with writeAbandoned set.
            if (compressedSizes[i] < 0 || blockOwner[i] < 0) {
                errorFlag = VXS_ERROR_RESOURCES;
                return;
            }
        }
        const int64_t n = compressedSizes[i];
        vxs_circular_dequeue& queue = *queues[blockOwner[i]];
        // With room for 100 bytes and 80 used, a block of 30 first flushes the 80 and then starts
        // at 0.
        if (used + n > outputBytes) {
            ok = ok && std::fwrite(output, 1, size_t(used), fid) == size_t(used);
            used = 0;
        }
        std::memcpy(output + used, queue.frontSlot(), size_t(n));
        used += n;
        // The slot may be refilled once released, so its bytes are copied out first.
        queue.releaseFrontSlot();
        storedBytes += uint64_t(n);
        // Entries are block ends counted from the first data byte: lengths 10 and 20 give 10 and
        // 30. storedBytes belongs to the session, so the count continues across rows.
        header.blockOffsets[i] = storedBytes;
    }
    ok = ok && std::fwrite(output, 1, size_t(used), fid) == size_t(used);
    if (!ok)
        errorFlag = VXS_ERROR_DATA;
}
