#include "vxs_imageIO.h"

#include "vxs_atomic_file.h"
#include "vxs_print.h"

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <thread>

vxs_imageIO::vxs_imageIO(const std::string& filename_) : filename(filename_) {}

int vxs_imageIO::writeImage(const void* buffer, int numThreads)
{
    vxs_imageSource source;
    source.image = static_cast<const char*>(buffer);
    if (!buffer) {
        vxsPrintLine("ERROR: writeImage: no image buffer given");
        return VXS_ERROR_ARGUMENT;
    }
    return writeImageFrom(source, numThreads);
}

int vxs_imageIO::writeImagePlanes(const void* const* planes, int numThreads)
{
    vxs_imageSource source;
    source.planes = planes;
    if (!planes) {
        vxsPrintLine("ERROR: writeImage: no image buffer given");
        return VXS_ERROR_ARGUMENT;
    }
    return writeImageFrom(source, numThreads);
}

int vxs_imageIO::writeImageFrom(const vxs_imageSource& source, int numThreads)
{
    // Everything is checked and allocated before the output is created, so that a refused write
    // leaves a previous file of the same name as it was.
    vxs_image_header clamped; // the fields without the offset table, which is rebuilt anyway
    clamped.setFields(header.dims, header.dataType, header.voxelSize, header.blockSize,
                      header.compressionType, header.metadata, header.version);
    for (int d = 0; d < 5; d++)
        clamped.blockSize[d] = std::min(clamped.blockSize[d], clamped.dims[d]);
    auto refuse = [&](const std::string& why, int code) {
        vxsPrintLine("ERROR: writeImage: cannot write file " + filename + ": " + why);
        return code;
    };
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
    if (source.planes) {
        const uint64_t numPlanes = uint64_t(clamped.dims[2]) * clamped.dims[3] * clamped.dims[4];
        for (uint64_t p = 0; p < numPlanes; p++)
            if (!source.planes[p])
                return refuse("no buffer given for plane " + std::to_string(p), VXS_ERROR_ARGUMENT);
    }

    const uint64_t N = clamped.numberOfBlocks();
    const int T = int(std::min<uint64_t>(uint64_t(vxsResolveThreadCount(numThreads)), N));
    const uint64_t perThread = (N + T - 1) / T;
    const int32_t Q = int32_t(std::min<uint64_t>(perThread, std::min(std::max(T, 5), 20)));
    const int64_t B = std::max<int64_t>(
        std::min<int64_t>(int64_t(clamped.imageSizeInBytes() / 10), 524288000), int64_t(S));

    std::vector<int32_t> compressedSizes, blockOwner, flags;
    std::vector<std::unique_ptr<vxs_circular_dequeue>> queues;
    std::vector<std::unique_ptr<char[]>> scratch;
    std::unique_ptr<char[]> output;
    std::vector<std::thread> compressors;
    try {
        compressedSizes.assign(N, -1);
        blockOwner.assign(N, -1);
        header.resizeBlockOffsets(N);
        flags.assign(T, 0);
        for (int k = 0; k < T; k++) {
            queues.emplace_back(new vxs_circular_dequeue(int64_t(S), Q));
            scratch.emplace_back(new char[clamped.blockSizeInBytes()]);
        }
        output.reset(new char[size_t(B)]);
        compressors.reserve(size_t(T));
    } catch (const std::bad_alloc&) {
        return refuse("not enough memory", VXS_ERROR_RESOURCES);
    }

    vxs_atomicFile out;
    if (!out.open(filename)) {
        vxsPrintLine("ERROR: file " + filename + " could not be opened");
        return 5;
    }
    std::copy(clamped.blockSize, clamped.blockSize + 5, header.blockSize);

    std::atomic<uint64_t> nextBlock(0);
    int32_t writerFlag = 0;
    writeAbandoned = false;
    std::thread writer;
    try {
        writer = std::thread(&vxs_imageIO::blockWriter, this, out.file(), std::cref(compressedSizes),
                             std::cref(blockOwner), std::ref(queues), output.get(), B,
                             std::ref(writerFlag));
    } catch (const std::system_error& e) {
        return refuse(std::string("no thread could be started: ") + e.what(), VXS_ERROR_RESOURCES);
    }
    const bool started = vxsStartThreads(
        compressors, T,
        [&](int k) {
            return std::thread(&vxs_imageIO::blockCompressor, this, std::cref(source),
                               std::ref(compressedSizes), std::ref(nextBlock), std::ref(blockOwner),
                               std::ref(*queues[k]), int32_t(k), scratch[k].get(),
                               std::ref(flags[k]));
        },
        why);
    if (!started) {
        {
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

    // A failed block leaves the temporary unfinished: it is removed, never renamed.
    for (int32_t f : flags)
        if (f != 0)
            return f;
    if (writerFlag != 0 || !out.commit()) {
        vxsPrintLine("ERROR: writeImage: writing file " + filename +
                     " failed (disk full or I/O error)");
        return VXS_ERROR_DATA;
    }
    return 0;
}

void vxs_imageIO::blockCompressor(const vxs_imageSource& source,
                                  std::vector<int32_t>& compressedSizes,
                                  std::atomic<uint64_t>& nextBlock, std::vector<int32_t>& blockOwner,
                                  vxs_circular_dequeue& queue, int32_t threadIndex,
                                  char* scratch, int32_t& errorFlag)
{
    errorFlag = 0;
    const uint64_t bpe = header.bytesPerElement();
    const uint64_t S = uint64_t(queue.slotSize);
    const uint32_t rawBlockBytes = uint32_t(header.blockSizeInBytes());
    const uint64_t N = header.numberOfBlocks();
    const int F = int(std::min<uint64_t>((rawBlockBytes + 99999) / 100000, 9));
    uint64_t s[5];
    s[0] = bpe;
    for (int d = 1; d < 5; d++)
        s[d] = s[d - 1] * header.dims[d - 1];

    for (uint64_t i = nextBlock.fetch_add(1); i < N; i = nextBlock.fetch_add(1)) {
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
                        const char* row;
                        if (source.image) {
                            row = source.image + start[0] * s[0] + y * s[1] + z * s[2] +
                                  c * s[3] + t * s[4];
                        } else {
                            const uint64_t plane = z + uint64_t(header.dims[2]) *
                                                           (c + uint64_t(header.dims[3]) * t);
                            row = static_cast<const char*>(source.planes[plane]) +
                                  (start[0] + y * header.dims[0]) * bpe;
                        }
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
                vxsPrintLine("ERROR: workerfunc: compressing data at block " + std::to_string(i) +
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
                r = deflate(&strm, Z_FINISH);
                if (r == Z_STREAM_END)
                    length = int32_t(S - strm.avail_out);
                deflateEnd(&strm);
            }
            if (r != Z_STREAM_END) {
                vxsPrintLine("ERROR: workerfunc: compressing data at block " + std::to_string(i) +
                             " with zlib. Error code " + std::to_string(r));
                errorFlag = 3;
            }
            break;
        }
        default:
            vxsPrintLine("ERROR: workerfunc: compression type not implemented");
            errorFlag = 5;
            break;
        }
        queue.commitWriteSlot();

        {
            std::lock_guard<std::mutex> lock(blockMutex);
            compressedSizes[i] = length;
            blockOwner[i] = threadIndex;
        }
        blockReady.notify_all();
    }
}

void vxs_imageIO::blockWriter(FILE* fid, const std::vector<int32_t>& compressedSizes,
                              const std::vector<int32_t>& blockOwner,
                              std::vector<std::unique_ptr<vxs_circular_dequeue>>& queues,
                              char* output, int64_t outputBytes, int32_t& errorFlag)
{
    errorFlag = 0;
    const uint64_t N = compressedSizes.size();

    // After the first failed write the blocks are still drained so that no compressor waits
    // forever on a full queue; nothing more is written.
    bool ok = header.writeHeader(fid) == 0;
    int64_t used = 0;
    uint64_t total = 0;
    for (uint64_t i = 0; i < N; i++) {
        {
            std::unique_lock<std::mutex> lock(blockMutex);
            blockReady.wait(lock, [&] {
                return writeAbandoned || (compressedSizes[i] >= 0 && blockOwner[i] >= 0);
            });
            if (compressedSizes[i] < 0 || blockOwner[i] < 0) {
                errorFlag = VXS_ERROR_RESOURCES;
                return;
            }
        }
        const int64_t n = compressedSizes[i];
        vxs_circular_dequeue& queue = *queues[blockOwner[i]];
        if (used + n > outputBytes) {
            ok = ok && std::fwrite(output, 1, size_t(used), fid) == size_t(used);
            used = 0;
        }
        std::memcpy(output + used, queue.frontSlot(), size_t(n));
        used += n;
        queue.releaseFrontSlot();
        total += uint64_t(n);
        header.blockOffsets[i] = total;
    }
    ok = ok && std::fwrite(output, 1, size_t(used), fid) == size_t(used);
    ok = ok && std::fseek(fid, long(vxs_image_header::fixedPartBytes), SEEK_SET) == 0;
    ok = ok && header.writeBlockOffsets(fid) == 0;
    if (!ok)
        errorFlag = VXS_ERROR_DATA;
}
