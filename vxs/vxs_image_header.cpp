/*
 * Holds the description of a blocked 5D image, does the arithmetic of its block grid and converts
 * it to and from its form in the file. That form is a fixed part with little-endian fields, then
 * one 64-bit end offset per block, then the block data. readHeader parses into a separate object
 * and replaces the current one only when the layout and the whole table agree with the file size.
 * checkLayout is the gate for the size functions, whose results are meaningful only for extents it
 * accepts.
 */
#include "vxs_image_header.h"

#include "vxs_print.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <sys/types.h>

namespace {

// Builds the value from single bytes, so the result doesn't depend on the byte order or alignment
// rules of the machine. The bytes 1, 2, 0, 0 give 1 + 2 * 256 = 513.
uint32_t loadU32(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t loadU64(const unsigned char* p)
{
    return uint64_t(loadU32(p)) | uint64_t(loadU32(p + 4)) << 32;
}

void storeU32(unsigned char* p, uint32_t v)
{
    for (int k = 0; k < 4; k++)
        p[k] = (unsigned char)(v >> (8 * k));
}

void storeU64(unsigned char* p, uint64_t v)
{
    storeU32(p, uint32_t(v));
    storeU32(p + 4, uint32_t(v >> 32));
}

// Byte offsets of the fixed fields in the file.
constexpr size_t offVersion = 0, offDims = 1, offVoxelSize = 21, offDataType = 41,
                 offCompression = 42, offMetadata = 43, offBlockSize = 299;

} // namespace

// The zero extents make checkLayout refuse a header whose dimensions were not set.
vxs_image_header::vxs_image_header()
    : version(2), dims{0, 0, 0, 0, 0}, voxelSize{1.f, 1.f, 1.f, 1.f, 1.f}, dataType(1),
      compressionType(1), metadata{}, blockSize{96, 96, 8, 1, 1},
      defaultBlockExtents{192, 192, 16, 1, 1}
{
}

// A null voxelSize_ gives 1.0 in each dimension, a null metadata_ gives zeros and a null
// blockSize_ selects extents by element size. A metadata_ that isn't null must supply
// sizeof(metadata) bytes, since it is copied whole and not as a string. The offset table is left
// alone.
void vxs_image_header::setFields(const uint32_t dims_[5], int32_t dataType_, const float* voxelSize_,
                                 const uint32_t* blockSize_, int32_t compressionType_,
                                 const char* metadata_, uint8_t version_)
{
    std::copy(dims_, dims_ + 5, dims);
    dataType = dataType_;
    compressionType = compressionType_;
    version = version_;
    if (voxelSize_)
        std::copy(voxelSize_, voxelSize_ + 5, voxelSize);
    else
        std::fill(voxelSize, voxelSize + 5, 1.0f);
    if (metadata_)
        std::memcpy(metadata, metadata_, sizeof(metadata));
    else
        std::memset(metadata, 0, sizeof(metadata));
    if (blockSize_) {
        std::copy(blockSize_, blockSize_ + 5, blockSize);
    } else {
        static const uint32_t defaults[5] = {192, 192, 16, 1, 1};
        std::copy(defaults, defaults + 5, defaultBlockExtents);
        // An undefined element code has size 0; divide by 1 instead and let the writer refuse it.
        const uint64_t b = std::max<uint64_t>(bytesPerElement(), 1);
        // The defaults shrink with the element size but not below 1. For 2-byte elements 192, 192,
        // 16, 1, 1 become 96, 96, 8, 1, 1. dataType has to be assigned before this point.
        for (int d = 0; d < 5; d++)
            blockSize[d] = std::max<uint32_t>(1, uint32_t(defaultBlockExtents[d] / b));
    }
}

// Returns 0 for an undefined type code, which checkLayout uses to refuse it.
uint64_t vxs_image_header::bytesPerElement() const
{
    static const uint64_t sizes[10] = {1, 2, 4, 8, 1, 2, 4, 8, 4, 8};
    return (dataType >= 0 && dataType <= 9) ? sizes[dataType] : 0;
}

// Size of a full block; edge blocks may be smaller, see payloadInBytes. The extents are multiplied
// in 32 bits, which is enough for layouts that checkLayout accepts.
uint64_t vxs_image_header::blockSizeInBytes() const
{
    uint32_t n = 1;
    for (int d = 0; d < 5; d++)
        n *= blockSize[d];
    return uint64_t(n) * bytesPerElement();
}

uint64_t vxs_image_header::imageSizeInBytes() const
{
    uint64_t n = 1;
    for (int d = 0; d < 5; d++)
        n *= dims[d];
    return n * bytesPerElement();
}

void vxs_image_header::blocksPerDimension(uint64_t nb[5]) const
{
    // Exact integer ceiling: a single-precision quotient would drop or invent edge blocks for
    // extents of 2^24 and more; below that both agree.
    for (int d = 0; d < 5; d++)
        nb[d] = blockSize[d] == 0 ? 0 : (uint64_t(dims[d]) + blockSize[d] - 1) / blockSize[d];
}

uint64_t vxs_image_header::numberOfBlocks() const
{
    uint64_t nb[5];
    blocksPerDimension(nb);
    return nb[0] * nb[1] * nb[2] * nb[3] * nb[4];
}

// Splits the block number into grid coordinates, x fastest, and clips the extent at the image
// edge. With 3 blocks in x, block 5 has x coordinate 2 and y coordinate 1; for blocks of 96 and an
// image 250 wide it starts at x = 192 and is 58 wide. The number must be below numberOfBlocks,
// which also keeps the divisors above 0.
void vxs_image_header::blockOriginAndExtent(uint64_t i, uint32_t start[5], uint32_t ext[5]) const
{
    uint64_t nb[5];
    blocksPerDimension(nb);
    for (int d = 0; d < 5; d++) {
        const uint64_t b = i % nb[d];
        i /= nb[d];
        start[d] = uint32_t(b * blockSize[d]);
        ext[d] = std::min(blockSize[d], dims[d] - start[d]);
    }
}

// The first factor has 64 bits, so the whole product is formed in 64 bits.
uint64_t vxs_image_header::payloadInBytes(const uint32_t ext[5]) const
{
    return bytesPerElement() * ext[0] * ext[1] * ext[2] * ext[3] * ext[4];
}

uint64_t vxs_image_header::maximumBlockSizeCompressedInBytes() const
{
    switch (compressionType) {
    case 0:
    case 2:
        return blockSizeInBytes();
    case 1: {
        const float x = float(blockSizeInBytes());
        // A raw block of 147456 bytes gives 154879.
        return uint64_t(std::ceil(x * 1.05f + 50.0f));
    }
    default:
        vxsPrintLine("ERROR: maximumBlockSizeCompressedInBytes: compression type not implemented");
        return 0;
    }
}

// Room that any stored block needs, used for the writer's queue slots and the reader's buffers,
// and as the limit on lengths found in a file. Data that doesn't compress can grow, so the raw
// size alone isn't enough for types 1 and 2.
uint64_t vxs_image_header::storedBlockCapacityInBytes() const
{
    const uint64_t x = blockSizeInBytes();
    const uint64_t fileBound = maximumBlockSizeCompressedInBytes();
    switch (compressionType) {
    case 0:
        return fileBound;
    case 1: // libbzip2's documented worst case for one-shot compression
        // The second bound matters for small blocks: 1000 raw bytes give 1100 by the first and
        // 1610 by the second. At 147456 bytes the first is the larger.
        return std::max(fileBound, x + x / 100 + 600);
    case 2:
        return std::max<uint64_t>(fileBound, compressBound(uLong(x)));
    default:
        return 0;
    }
}

// The table stores ends, so a length is the difference of two neighbours. Ends of 10 and 30 mean
// that block 1 has 20 bytes and starts at offset 10.
uint64_t vxs_image_header::blockCompressedSizeInBytes(uint64_t i) const
{
    if (i >= blockOffsets.size())
        return 0;
    return i == 0 ? blockOffsets[0] : blockOffsets[i] - blockOffsets[i - 1];
}

// Relative to the first byte after the offset table; -1 marks an index outside the table.
int64_t vxs_image_header::blockCompressedOffset(uint64_t i) const
{
    if (i >= blockOffsets.size())
        return -1;
    return i == 0 ? 0 : int64_t(blockOffsets[i - 1]);
}

// With an unchanged count the old entries stay, so a caller must overwrite all of them before
// relying on the table.
void vxs_image_header::resizeBlockOffsets(uint64_t n)
{
    if (n != blockOffsets.size())
        blockOffsets.assign(n, 0);
}

// Checks extents, element type and sizes, but neither the compression type nor the offset table.
// why is written only on refusal.
bool vxs_image_header::checkLayout(std::string& why) const
{
    for (int d = 0; d < 5; d++) {
        if (dims[d] == 0) {
            why = "an image extent is 0";
            return false;
        }
        if (blockSize[d] == 0) {
            why = "a block extent is 0";
            return false;
        }
    }
    if (bytesPerElement() == 0) {
        why = "undefined element type code " + std::to_string(dataType);
        return false;
    }
    uint64_t block = bytesPerElement(), image = bytesPerElement();
    for (int d = 0; d < 5; d++) {
        // The overflow test comes at each step because a wrapped product could look small enough
        // to pass the limit below.
        if (__builtin_mul_overflow(block, uint64_t(blockSize[d]), &block) ||
            __builtin_mul_overflow(image, uint64_t(dims[d]), &image)) {
            why = "extents too large";
            return false;
        }
    }
    // Staying within this limit is what permits the casts of block and payload sizes to 32 bits
    // that the compression libraries need.
    if (block > maxRawBlockBytes) {
        why = "a block of " + std::to_string(block) + " bytes (2^31 or more)";
        return false;
    }
    return true;
}

// Returns 0 only with the complete table loaded. On failure the cause goes to failureLines, or is
// printed if none is given, the file is closed and this object is unchanged.
int vxs_image_header::readHeader(const std::string& filename,
                                 const std::function<void(const std::string& line)>& failureLines)
{
    const auto report = [&](const std::string& line) {
        if (failureLines)
            failureLines(line);
        else
            vxsPrintLine(line);
    };
    FILE* fid = std::fopen(filename.c_str(), "rb");
    if (!fid) {
        report("ERROR: vxs_image_header::readHeader : file " + filename + " could not be opened to read header");
        return 2;
    }
    auto refuse = [&](const std::string& why) {
        std::fclose(fid);
        report("ERROR: vxs_image_header::readHeader : file " + filename + " has a damaged header: " + why);
        return VXS_ERROR_DATA;
    };

    unsigned char fixed[fixedPartBytes];
    if (std::fread(fixed, 1, sizeof(fixed), fid) != sizeof(fixed))
        return refuse("the file ends inside the fixed header");

    // Parse into a new header so that a refused file leaves this one as it was.
    vxs_image_header h;
    // These extents aren't stored in the file, so they are carried over; the final move would
    // otherwise reset them.
    std::copy(defaultBlockExtents, defaultBlockExtents + 5, h.defaultBlockExtents);
    h.version = fixed[offVersion];
    for (int d = 0; d < 5; d++) {
        h.dims[d] = loadU32(fixed + offDims + 4 * d);
        const uint32_t bits = loadU32(fixed + offVoxelSize + 4 * d);
        std::memcpy(&h.voxelSize[d], &bits, 4);
        h.blockSize[d] = loadU32(fixed + offBlockSize + 4 * d);
    }
    h.dataType = fixed[offDataType];
    h.compressionType = fixed[offCompression];
    std::memcpy(h.metadata, fixed + offMetadata, sizeof(h.metadata));

    std::string why;
    if (!h.checkLayout(why))
        return refuse(why);

    if (fseeko(fid, 0, SEEK_END) != 0)
        return refuse("its size cannot be determined");
    const off_t fileSize = ftello(fid);
    // Also catches the -1 of a failed ftello, and keeps the subtraction below from wrapping.
    if (fileSize < off_t(fixedPartBytes))
        return refuse("its size cannot be determined");
    const uint64_t afterFixed = uint64_t(fileSize) - fixedPartBytes;

    uint64_t nb[5], N = 1;
    h.blocksPerDimension(nb);
    for (int d = 0; d < 5; d++)
        if (__builtin_mul_overflow(N, nb[d], &N) || N > afterFixed / 8)
            return refuse("the offset table runs past the end of the file");

    try {
        h.blockOffsets.resize(N);
    } catch (const std::bad_alloc&) {
        std::fclose(fid);
        report("ERROR: vxs_image_header::readHeader : file " + filename + " has " +
                     std::to_string(N) + " blocks, more than the memory can list");
        return VXS_ERROR_RESOURCES;
    }
    if (fseeko(fid, off_t(fixedPartBytes), SEEK_SET) != 0 ||
        std::fread(h.blockOffsets.data(), 8, N, fid) != N)
        return refuse("the file ends inside the offset table");
    for (uint64_t& entry : h.blockOffsets) { // little-endian in the file
        unsigned char bytes[8];
        std::memcpy(bytes, &entry, 8);
        entry = loadU64(bytes);
    }

    // Every block must be able to hold its part of the image, so that the extents a file
    // declares are backed by its bytes before anyone allocates for them. Unknown compression
    // codes are reported by the reader per block; their blocks are not sized.
    const uint64_t dataBytes = afterFixed - 8 * N;
    const bool sized = h.compressionImplemented();
    const uint64_t capacity = sized ? h.storedBlockCapacityInBytes() : 0;
    uint64_t previous = 0;
    for (uint64_t i = 0; i < N; i++) {
        const uint64_t end = h.blockOffsets[i];
        const auto block = [i] { return "block " + std::to_string(i); };
        // Must precede the subtraction below, which would turn a falling end into a huge unsigned
        // length.
        if (end < previous)
            return refuse("the offset table decreases at " + block());
        if (end > dataBytes)
            return refuse(block() + " runs past the end of the file");
        const uint64_t length = end - previous;
        if (sized && length > capacity)
            return refuse(block() + " is longer than any stored block can be");
        if (sized && h.compressionType != 0 && length == 0)
            return refuse(block() + " is empty");
        // Uncompressed blocks have an exactly known length, so an edge block must match its
        // clipped size and not the nominal one.
        if (h.compressionType == 0) {
            uint32_t start[5], ext[5];
            h.blockOriginAndExtent(i, start, ext);
            const uint64_t payload = h.payloadInBytes(ext);
            if (length != payload)
                return refuse(block() + " holds " + std::to_string(length) +
                              " bytes instead of " + std::to_string(payload));
        }
        previous = end;
    }
    std::fclose(fid);
    *this = std::move(h);
    return 0;
}

// Writes the fixed part and then the table as it stands. openSession calls this before any block
// is compressed, so the entries are placeholders until closeSession writes them again.
int vxs_image_header::writeHeader(FILE* fid) const
{
    unsigned char fixed[fixedPartBytes];
    fixed[offVersion] = version;
    for (int d = 0; d < 5; d++) {
        storeU32(fixed + offDims + 4 * d, dims[d]);
        uint32_t bits;
        std::memcpy(&bits, &voxelSize[d], 4);
        storeU32(fixed + offVoxelSize + 4 * d, bits);
        storeU32(fixed + offBlockSize + 4 * d, blockSize[d]);
    }
    fixed[offDataType] = (unsigned char)dataType;
    fixed[offCompression] = (unsigned char)compressionType;
    std::memcpy(fixed + offMetadata, metadata, sizeof(metadata));

    if (std::fwrite(fixed, 1, sizeof(fixed), fid) != sizeof(fixed))
        return VXS_ERROR_DATA;
    return writeBlockOffsets(fid);
}

// Writes at the current position of fid, so the caller has to place it right after the fixed part.
int vxs_image_header::writeBlockOffsets(FILE* fid) const
{
    // In pieces through a fixed buffer: the writer thread must not allocate.
    unsigned char piece[8 * 512];
    for (size_t first = 0; first < blockOffsets.size(); first += 512) {
        // The last piece may be shorter: 1000 entries go out as 512 and 488.
        const size_t count = std::min<size_t>(512, blockOffsets.size() - first);
        for (size_t k = 0; k < count; k++)
            storeU64(piece + 8 * k, blockOffsets[first + k]);
        if (std::fwrite(piece, 8, count, fid) != count)
            return VXS_ERROR_DATA;
    }
    return 0;
}
