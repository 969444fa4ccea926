// Header fields, block grid and the byte layout of a written file.

#include "vxs.h"
#include "vxs_imageIO.h"
#include "vxs_test_util.h"

#include <gtest/gtest.h>

using namespace vxstest;

// A fresh header must already describe version 2, data type 1, compression 1 and no blocks. The
// same object then goes through setFields once per case, so a call that left old extents in place
// would fail at the next case.
TEST(VxsHeader, DefaultsAndSetFields)
{
    vxs_image_header h;
    EXPECT_EQ(h.version, 2);
    EXPECT_EQ(h.dataType, 1);
    EXPECT_EQ(h.compressionType, 1);
    EXPECT_EQ(h.blockSize[0], 96u);
    EXPECT_EQ(h.blockSize[2], 8u);
    EXPECT_EQ(h.metadata[0], 0);
    EXPECT_TRUE(h.blockOffsets.empty());

    // Default block extents by element size; the 1-extents never drop to 0.
    const uint32_t dims[5] = {10, 10, 10, 1, 1};
    // The x, y and z extents are divided by the element size: 192 / 2 = 96 for two bytes, 192 / 4
    // = 48 for four, 192 / 8 = 24 for eight, and z goes 16, 8, 4, 2 in step.
    const struct {
        int dataType;
        uint32_t block[5];
    } cases[] = {{0, {192, 192, 16, 1, 1}},
                 {1, {96, 96, 8, 1, 1}},
                 {8, {48, 48, 4, 1, 1}},
                 {9, {24, 24, 2, 1, 1}}};
    for (const auto& c : cases) {
        // A null block argument selects the defaults. They stay larger than this 10 x 10 x 10
        // image, because setFields does not clamp them.
        h.setFields(dims, c.dataType, nullptr, nullptr, 1, nullptr, 2);
        for (int d = 0; d < 5; d++)
            EXPECT_EQ(h.blockSize[d], c.block[d]) << "dataType " << c.dataType << " dim " << d;
    }
}

// A partly filled block counts as a whole one: 101 / 96 gives 2, 151 / 96 gives 2 and 29 / 8 gives
// 4, so 16 blocks. Block data starts after 319 fixed bytes and 16 table entries of 8 bytes, at
// 447.
TEST(VxsHeader, ExampleGrid)
{
    vxs_image_header h;
    const uint32_t dims[5] = {101, 151, 29, 1, 1};
    h.setFields(dims, 1, nullptr, nullptr, 1, nullptr, 2);
    ASSERT_EQ(h.numberOfBlocks(), 16u);
    EXPECT_EQ(h.firstBlockByte(), 447u);

    // Blocks are numbered with x fastest. Block 5 = 1 + 2 * 0 + 4 * 1 is grid position (1, 0, 1),
    // starts at x 96 and z 8, and keeps 101 - 96 = 5 elements in x. Block 15 is (1, 1, 3), cut on
    // all three axes.
    const struct {
        uint64_t block;
        uint32_t start[5], ext[5];
    } cases[] = {{5, {96, 0, 8, 0, 0}, {5, 96, 8, 1, 1}},
                 {15, {96, 96, 24, 0, 0}, {5, 55, 5, 1, 1}},
                 {0, {0, 0, 0, 0, 0}, {96, 96, 8, 1, 1}}};
    for (const auto& c : cases) {
        uint32_t start[5], ext[5];
        h.blockOriginAndExtent(c.block, start, ext);
        for (int d = 0; d < 5; d++) {
            EXPECT_EQ(start[d], c.start[d]) << "block " << c.block << " dim " << d;
            EXPECT_EQ(ext[d], c.ext[d]) << "block " << c.block << " dim " << d;
        }
    }

    // An extent that is a multiple of the block extent has no cut block.
    const uint32_t even[5] = {192, 96, 16, 1, 1};
    h.setFields(even, 1, nullptr, nullptr, 1, nullptr, 2);
    EXPECT_EQ(h.numberOfBlocks(), 4u);
    uint32_t start[5], ext[5];
    h.blockOriginAndExtent(3, start, ext);
    EXPECT_EQ(ext[0], 96u);
    EXPECT_EQ(ext[2], 8u);
}

TEST(VxsHeader, BlockSizesAndOffsets)
{
    vxs_image_header h;
    const uint32_t dims[5] = {200, 200, 20, 1, 1};
    const struct {
        int code;
        uint64_t expected;
    } cases[] = {{0, 147456}, {1, 154879}, {2, 147456}};
    for (const auto& c : cases) {
        h.setFields(dims, 1, nullptr, nullptr, c.code, nullptr, 2);
        EXPECT_EQ(h.blockSizeInBytes(), 147456u);
        EXPECT_EQ(h.maximumBlockSizeCompressedInBytes(), c.expected) << "code " << c.code;
        EXPECT_GE(h.storedBlockCapacityInBytes(), c.expected);
    }
    // Set directly, since the point is a code the size function does not know: it answers 0 and
    // prints one line.
    h.compressionType = 3;
    testing::internal::CaptureStdout();
    EXPECT_EQ(h.maximumBlockSizeCompressedInBytes(), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ERROR: maximumBlockSizeCompressedInBytes: compression type not implemented\n");

    // Entries are the ends of the blocks, so a size is the difference from the entry before: 10,
    // 10 - 10 = 0, 25 - 10 = 15. Past the table the size is 0 and the offset -1, which keeps it
    // apart from block 0 at offset 0.
    h.blockOffsets = {10, 10, 25};
    EXPECT_EQ(h.blockCompressedSizeInBytes(0), 10u);
    EXPECT_EQ(h.blockCompressedSizeInBytes(1), 0u);
    EXPECT_EQ(h.blockCompressedSizeInBytes(2), 15u);
    EXPECT_EQ(h.blockCompressedSizeInBytes(3), 0u);
    EXPECT_EQ(h.blockCompressedOffset(0), 0);
    EXPECT_EQ(h.blockCompressedOffset(2), 10);
    EXPECT_EQ(h.blockCompressedOffset(3), -1);
}

TEST(VxsHeader, MissingFileLeavesEverythingUnchanged)
{
    vxs_image_header h;
    testing::internal::CaptureStdout();
    EXPECT_EQ(h.readHeader("/nonexistent/missing.vxs"), 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ERROR: vxs_image_header::readHeader : file /nonexistent/missing.vxs could not be "
              "opened to read header\n");
    EXPECT_EQ(h.dims[0], 0u);

    // Values no header would give, so that an output written despite the failure shows up.
    uint32_t dims[5] = {7, 7, 7, 7, 7}, block[5] = {};
    int32_t dataType = -9, compression = -9;
    float voxel[5] = {};
    char meta[256] = "untouched";
    testing::internal::CaptureStdout();
    EXPECT_EQ(readVXSheader("/nonexistent/missing.vxs", dims, &dataType, voxel, block,
                            &compression, meta),
              2);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(dims[0], 7u);
    EXPECT_EQ(dataType, -9);
    EXPECT_STREQ(meta, "untouched");
}

// A tiny uncompressed file compared with bytes laid out by hand.
TEST(VxsHeader, ByteLayoutOfWrittenFile)
{
    ScratchDir dir;
    // The grid is 2 x 1 x 2, so both full and cut blocks occur in a file small enough to write
    // out.
    const uint32_t dims[5] = {3, 2, 2, 1, 1};
    const uint32_t block[5] = {2, 2, 1, 1, 1};
    const float voxel[5] = {0.5f, 1.0f, 2.5f, 1.0f, 1.0f};
    char meta[256] = "hi";
    std::vector<uint16_t> img(12);
    for (int i = 0; i < 12; i++)
        img[i] = uint16_t(1 + i); // element (x, y, z) = 1 + x + 3y + 6z

    // Compression 0 stores the elements as they are, which makes the block bytes predictable.
    vxs_imageIO io(dir.path("layout.vxs"));
    io.header.setFields(dims, 1, voxel, block, 0, meta, 2);
    ASSERT_EQ(io.writeImage(img.data(), 2), 0);

    Bytes expected = {2,                                                  // version
                      3, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, // dims
                      0, 0, 0, 0x3f, 0, 0, 0x80, 0x3f, 0, 0, 0x20, 0x40,   // 0.5, 1.0, 2.5
                      0, 0, 0x80, 0x3f, 0, 0, 0x80, 0x3f,                 // 1.0, 1.0
                      1,                                                  // data type
                      0};                                                 // compression
    Bytes metadata(256, 0);
    metadata[0] = 'h';
    metadata[1] = 'i';
    expected.insert(expected.end(), metadata.begin(), metadata.end());
    // Ends count from the first block byte, here 319 + 4 * 8 = 351. A full block takes 2 * 2 * 2 =
    // 8 bytes and a cut one 4, with no padding, hence 8, 12, 20, 24.
    const Bytes rest = {2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, // blockSize
                        8, 0, 0, 0, 0, 0, 0, 0,  12, 0, 0, 0, 0, 0, 0, 0,           // ends 8, 12
                        20, 0, 0, 0, 0, 0, 0, 0, 24, 0, 0, 0, 0, 0, 0, 0,           // ends 20, 24
                        1, 0, 2, 0, 4, 0, 5, 0,     // block 0: x 0..1, y 0..1, z 0
                        3, 0, 6, 0,                 // block 1: x 2 (cut), y 0..1, z 0
                        7, 0, 8, 0, 10, 0, 11, 0,   // block 2: z 1
                        9, 0, 12, 0};               // block 3
    expected.insert(expected.end(), rest.begin(), rest.end());
    // 319 fixed bytes, 32 of table and 24 of elements; a slip in the hand-made bytes fails here
    // first.
    ASSERT_EQ(expected.size(), 375u);
    EXPECT_EQ(readFile(dir.path("layout.vxs")), expected);

    // Reading the header back gives the same fixed fields.
    vxs_image_header back;
    ASSERT_EQ(back.readHeader(dir.path("layout.vxs")), 0);
    EXPECT_EQ(std::memcmp(back.metadata, meta, 256), 0);
    EXPECT_EQ(back.voxelSize[2], 2.5f);
    EXPECT_EQ(back.blockOffsets, (std::vector<uint64_t>{8, 12, 20, 24}));
}
