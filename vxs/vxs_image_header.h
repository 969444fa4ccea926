#pragma once
// Header of a vxs block image: extents, element and compression codes, block grid and the
// table of stored block ends.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// Result codes added to the reader's and writer's own ones (2, 3, 5).
// 4: the file is damaged (reading) or a write, seek or close failed (writing).
constexpr int VXS_ERROR_DATA = 4;
// 6: a request the file layout cannot hold: a region outside the image, an extent of 0,
// an undefined element code, a block of 2^31 bytes or more, no image buffer.
constexpr int VXS_ERROR_ARGUMENT = 6;
// 7: the system refused the memory or the threads a read or write needs.
constexpr int VXS_ERROR_RESOURCES = 7;

class vxs_image_header {
public:
    // Bytes before the offset table.
    static constexpr uint64_t fixedPartBytes = 319;
    // Raw blocks must stay below this: block byte counts travel in 32-bit integers.
    static constexpr uint64_t maxRawBlockBytes = (uint64_t(1) << 31) - 1;

    uint8_t version;
    uint32_t dims[5];
    float voxelSize[5];
    int32_t dataType;
    int32_t compressionType;
    char metadata[256];
    uint32_t blockSize[5];
    // Entry i: end of block i's stored bytes, counted from the first byte of block data.
    std::vector<uint64_t> blockOffsets;
    uint32_t defaultBlockExtents[5];

    vxs_image_header();

    // voxelSize, blockSize and metadata may be null (1.0s, the default block for the element
    // size, zero bytes). Leaves the offset table alone.
    void setFields(const uint32_t dims[5], int32_t dataType, const float* voxelSize,
                   const uint32_t* blockSize, int32_t compressionType, const char* metadata,
                   uint8_t version);

    // 0 on success, 2 when the file cannot be opened, VXS_ERROR_DATA when the header is damaged
    // or cut short, or when its blocks cannot hold the image it declares (an empty bzip2 or zlib
    // block, a raw block whose length is not its payload's). The header keeps its previous values
    // on any failure. The line saying why goes to failureLines when given, else it is printed.
    int readHeader(const std::string& filename,
                   const std::function<void(const std::string& line)>& failureLines = {});

    // Fixed fields and the offset table as it stands; 0, or VXS_ERROR_DATA when a write fails.
    int writeHeader(FILE* fid) const;
    // The offset table alone, at the file's current position; 0 or VXS_ERROR_DATA.
    int writeBlockOffsets(FILE* fid) const;

    uint64_t bytesPerElement() const;
    uint64_t blockSizeInBytes() const;
    uint64_t imageSizeInBytes() const;
    uint64_t numberOfBlocks() const;
    uint64_t maximumBlockSizeCompressedInBytes() const;
    uint64_t blockCompressedSizeInBytes(uint64_t i) const;
    int64_t blockCompressedOffset(uint64_t i) const;
    void resizeBlockOffsets(uint64_t n);

    // Blocks along each dimension (integer ceiling of dims / blockSize).
    void blocksPerDimension(uint64_t nb[5]) const;
    // Origin and extent (cut at the image border) of block i, x fastest.
    void blockOriginAndExtent(uint64_t i, uint32_t start[5], uint32_t ext[5]) const;
    // Bytes of a block of extent ext before compression.
    uint64_t payloadInBytes(const uint32_t ext[5]) const;
    // Byte where block data starts: after the fixed part and the offset table.
    uint64_t firstBlockByte() const { return fixedPartBytes + 8 * numberOfBlocks(); }

    // Codes 0 (raw), 1 (bzip2) and 2 (zlib); other codes are reported by the reader and writer.
    bool compressionImplemented() const { return compressionType >= 0 && compressionType <= 2; }

    // Room one stored block may need: the larger of maximumBlockSizeCompressedInBytes() and the
    // codec's own worst case, so incompressible blocks still encode. 0 for unknown codes.
    uint64_t storedBlockCapacityInBytes() const;

    // Checks extents, block extents, element code and raw block size. Returns true when usable;
    // otherwise fills 'why' with a short reason.
    bool checkLayout(std::string& why) const;
};
