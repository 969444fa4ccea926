// Parallel writer and reader: round trips, region reads, determinism and error codes.

#include "vxs.h"
#include "vxs_imageIO.h"
#include "vxs_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <pthread.h>
#include <sys/mman.h>

using namespace vxstest;

namespace {

// Writes img in one call and returns the writer's code. A null block leaves the default extents
// for the data type; voxel size and metadata are not given. The buffer must hold the whole image,
// because only its pointer reaches the writer.
int writeImage(const std::string& path, const Bytes& img, const uint32_t dims[5], int dataType,
               const uint32_t* block, int code, int threads)
{
    vxs_imageIO io(path);
    io.header.setFields(dims, dataType, nullptr, block, code, nullptr, 2);
    return io.writeImage(img.data(), threads);
}

// Reads through a fresh object, so the header comes from the file and not from what a writer left
// in memory. The 0xAB fill makes elements the reader skips stand out in a comparison. bpe must
// match the file's data type, since it alone sizes the buffer.
int readRegion(const std::string& path, const vxs_ROI& roi, int bpe, Bytes& out, int threads = -1)
{
    vxs_imageIO io(path);
    out.assign(roi.numberOfElements() * bpe, 0xAB);
    return io.readImage(out.data(), roi, threads);
}

// One image and the way it is stored. bpe has to agree with dataType: the first sizes the test
// image, the second goes into the header. Codes 0, 1 and 2 are raw, bzip2 and zlib.
struct RoundTripCase {
    const char* name;
    int code;
    int dataType;
    int bpe;
    uint32_t dims[5];
    uint32_t block[5];
};

// The cases cover grids cut on several axes, an even grid without cut blocks, and blocks larger
// than the image. For example 37 x 23 x 11 x 2 x 3 in blocks of 16 x 8 x 4 x 1 x 2 gives 3 * 3 * 3
// * 2 * 2 = 108 blocks, cut on every axis but the fourth.
const RoundTripCase roundTripCases[] = {
    {"raw_u16_example", 0, 1, 2, {101, 151, 29, 1, 1}, {96, 96, 8, 1, 1}},
    {"bzip2_u8_cut_5d", 1, 0, 1, {37, 23, 11, 2, 3}, {16, 8, 4, 1, 2}},
    {"zlib_f32_cut_channels", 2, 8, 4, {20, 17, 9, 3, 1}, {8, 8, 4, 2, 1}},
    {"bzip2_f64_cut", 1, 9, 8, {13, 7, 5, 1, 1}, {5, 5, 5, 1, 1}},
    {"zlib_u16_even", 2, 1, 2, {64, 32, 8, 1, 1}, {32, 16, 4, 1, 1}},
    {"raw_single_voxel", 0, 2, 4, {1, 1, 1, 1, 1}, {96, 96, 8, 1, 1}},
};

// Carries no state of its own; each case builds its files in a scratch folder inside the test
// body.
class VxsRoundTrip : public testing::TestWithParam<RoundTripCase> {};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RoundTripCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

} // namespace

// Writes one image, then reads it back whole, plane by plane and as an inner box. Partial reads
// are compared with extractRegion, which cuts the same region out of the image in memory and so
// does not depend on the block grid.
TEST_P(VxsRoundTrip, FullPlanesAndSpanningRegion)
{
    const RoundTripCase& c = GetParam();
    ScratchDir dir;
    const std::string path = dir.path("img.vxs");
    const Bytes img = smoothImage(c.dims, c.bpe);
    // Three threads write, while the reads below use other counts, so neither side can rely on the
    // count of the other.
    ASSERT_EQ(writeImage(path, img, c.dims, c.dataType, c.block, c.code, 3), 0);

    vxs_ROI roi;
    roi.setFullImage(c.dims);
    Bytes got;
    ASSERT_EQ(readRegion(path, roi, c.bpe, got), 0);
    EXPECT_TRUE(got == img) << "full image";

    // Every single plane along z and along x.
    for (int dim : {0, 2})
        for (uint32_t v = 0; v < c.dims[dim]; v++) {
            // A z plane takes a slice out of the blocks it meets, an x plane a single column from
            // each row, so the two copy in very different strides.
            roi.setPlane(v, dim, c.dims);
            ASSERT_EQ(readRegion(path, roi, c.bpe, got, 2), 0);
            ASSERT_TRUE(got == extractRegion(img, c.dims, c.bpe, roi)) << "dim " << dim << " = " << v;
        }

    // From inside one block to inside another, on every axis that has more than one index.
    for (int d = 0; d < 5; d++) {
        // Bounds are inclusive. An extent of 101 gives 33 to 99, from block 0 into block 1 at a
        // block extent of 96. Extents of 1 and 2 are taken whole, because dims - 2 would wrap
        // below zero for 1 and fall short of the last index for 2.
        roi.lowerBound[d] = c.dims[d] > 2 ? c.dims[d] / 3 : 0;
        roi.upperBound[d] = c.dims[d] > 2 ? c.dims[d] - 2 : c.dims[d] - 1;
    }
    ASSERT_EQ(readRegion(path, roi, c.bpe, got), 0);
    EXPECT_TRUE(got == extractRegion(img, c.dims, c.bpe, roi));
}

INSTANTIATE_TEST_SUITE_P(Cases, VxsRoundTrip, testing::ValuesIn(roundTripCases),
                         [](const testing::TestParamInfo<RoundTripCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores here, and
                             // names must differ, so the name fields of the table have to keep to
                             // that.
                             return std::string(info.param.name);
                         });

// Threads may finish their blocks in any order, yet the blocks must land in the file in grid
// order. The test compares whole files, so offsets and stored bytes both have to agree.
TEST(VxsWriter, SameFileForEveryThreadCount)
{
    ScratchDir dir;
    const uint32_t dims[5] = {101, 151, 29, 1, 1};
    const Bytes img = smoothImage(dims, 2);
    for (int code : {1, 2}) {
        Bytes first;
        // The image has 2 * 2 * 4 = 16 blocks, so 64 asks for more threads than there are blocks
        // to hand out.
        for (int threads : {1, 3, -1, 64}) {
            const std::string path = dir.path("t" + std::to_string(threads) + ".vxs");
            ASSERT_EQ(writeImage(path, img, dims, 1, nullptr, code, threads), 0);
            const Bytes file = readFile(path);
            // The single-threaded file comes first and becomes the reference for the others of
            // that code.
            if (first.empty())
                first = file;
            EXPECT_TRUE(file == first) << "code " << code << " threads " << threads;
        }
        vxs_image_header h;
        ASSERT_EQ(h.readHeader(dir.path("t1.vxs")), 0);
        // The last table entry is the end of the last block. Added to the 447 bytes of header and
        // table for 16 blocks, it must give the exact file size, with nothing trailing.
        EXPECT_EQ(first.size(), 447 + h.blockOffsets.back());
    }
}

// Blocks that no codec can shrink (noise, floats) must still be stored whole.
TEST(VxsWriter, IncompressibleSmallBlocks)
{
    ScratchDir dir;
    // A grid of 3 x 2 x 2 blocks with 256 elements each, so 512 or 1024 raw bytes. With blocks
    // this small, the framing a codec adds to noise weighs most against the buffer sizes.
    const uint32_t dims[5] = {24, 16, 8, 1, 1};
    const uint32_t block[5] = {8, 8, 4, 1, 1};
    for (int code : {1, 2})
        for (int dataType : {1, 8}) {
            const int bpe = dataType == 1 ? 2 : 4;
            // The seed differs per combination (11, 18, 21, 28) and is fixed, so a failure can be
            // repeated.
            const Bytes img = randomBytes(elementCount(dims) * bpe, unsigned(code * 10 + dataType));
            const std::string path = dir.path("noise.vxs");
            ASSERT_EQ(writeImage(path, img, dims, dataType, block, code, -1), 0)
                << "code " << code << " dataType " << dataType;
            vxs_ROI roi;
            roi.setFullImage(dims);
            Bytes got;
            ASSERT_EQ(readRegion(path, roi, bpe, got), 0);
            EXPECT_TRUE(got == img) << "code " << code << " dataType " << dataType;
        }
}

// Default blocks of 96 x 96 x 8 exceed this image on all three axes. setFields keeps them as they
// are; writing is what reduces them to 50 x 40 x 3.
TEST(VxsWriter, ClampsBlockToImage)
{
    ScratchDir dir;
    const uint32_t dims[5] = {50, 40, 3, 1, 1};
    const Bytes img = smoothImage(dims, 2);
    vxs_imageIO io(dir.path("small.vxs"));
    io.header.setFields(dims, 1, nullptr, nullptr, 1, nullptr, 2);
    ASSERT_EQ(io.writeImage(img.data(), -1), 0);
    // writeImage fills the offset table of its own header, so the single block can be checked
    // before the file is read.
    EXPECT_EQ(io.header.blockOffsets.size(), 1u);
    // A second header proves that the reduced extents reached the file and not just the writer's
    // memory.
    vxs_image_header h;
    ASSERT_EQ(h.readHeader(dir.path("small.vxs")), 0);
    for (int d = 0; d < 5; d++)
        EXPECT_EQ(h.blockSize[d], dims[d]);
}

// Written block row by block row, an image gives the file writeImage gives, byte for byte; a
// writer stopped before its last row leaves the previous file and no temporary.
TEST(VxsWriter, BlockRowsGiveTheSameFile)
{
    ScratchDir dir;
    // Along z the first case has rows of 8, 8, 8 and 5 planes. The second fits in one row of 3, as
    // float blocks are 4 deep. The third has 11 * 2 * 3 = 66 planes over channels and time points.
    const struct {
        const char* what;
        uint32_t dims[5];
        int dataType, bpe, code, threads;
    } cases[] = {
        {"uint16 bzip2, short last row", {101, 51, 29, 1, 1}, 1, 2, 1, 3},
        {"float zlib, one row", {40, 30, 3, 1, 1}, 8, 4, 2, -1},
        {"uint8 raw, channels and time points", {17, 9, 11, 2, 3}, 0, 1, 0, 1},
    };
    for (const auto& c : cases) {
        const Bytes img = smoothImage(c.dims, c.bpe);
        const std::string whole = dir.path("whole.vxs"), rows = dir.path("rows.vxs");
        ASSERT_EQ(writeImage(whole, img, c.dims, c.dataType, nullptr, c.code, c.threads), 0) << c.what;
        vxs_imageIO io(rows);
        io.header.setFields(c.dims, c.dataType, nullptr, nullptr, c.code, nullptr, 2);
        // The order of calls is setFields, beginImageRows, writeImageRow until no planes are due,
        // then finishImageRows.
        ASSERT_EQ(io.beginImageRows(c.threads), 0) << c.what;
        const uint64_t planeBytes = uint64_t(c.dims[0]) * c.dims[1] * c.bpe;
        uint64_t plane = 0;
        // The count is asked for again after each row because the last one may be shorter; 0 says
        // that no row is left.
        for (uint32_t n = io.imageRowPlanes(); n > 0; n = io.imageRowPlanes()) {
            // The planes of a row follow each other in memory, so the row starts at its first
            // plane's offset.
            ASSERT_EQ(io.writeImageRow(img.data() + plane * planeBytes), 0) << c.what;
            plane += n;
        }
        // Independent of the writer's own count: for the first case the image holds 29 planes.
        EXPECT_EQ(plane, elementCount(c.dims) * c.bpe / planeBytes) << c.what;
        ASSERT_EQ(io.finishImageRows(), 0) << c.what;
        EXPECT_TRUE(readFile(rows) == readFile(whole)) << c.what;
    }

    // Ten planes with blocks 8 deep make two rows, of 8 and 2 planes, so one writeImageRow call
    // leaves the image incomplete.
    const uint32_t dims[5] = {30, 20, 10, 1, 1};
    const Bytes img = smoothImage(dims, 2);
    const std::string previous = dir.path("previous.vxs");
    ASSERT_EQ(writeImage(previous, img, dims, 1, nullptr, 1, 2), 0);
    const Bytes previousBytes = readFile(previous);
    // One capture spans both scopes below. It only keeps their messages out of the test log; the
    // text is not checked.
    testing::internal::CaptureStdout();
    {
        vxs_imageIO unfinished(previous);
        unfinished.header.setFields(dims, 1, nullptr, nullptr, 1, nullptr, 2);
        ASSERT_EQ(unfinished.beginImageRows(2), 0);
        ASSERT_EQ(unfinished.writeImageRow(img.data()), 0);
        // Finishing early is an error and also ends the write: a further row is refused with the
        // same code.
        EXPECT_EQ(unfinished.finishImageRows(), VXS_ERROR_ARGUMENT);
        EXPECT_EQ(unfinished.writeImageRow(img.data()), VXS_ERROR_ARGUMENT);
    }
    {
        // Here nobody calls finishImageRows, so the destructor at the end of the scope has to drop
        // the temporary. The file checks must therefore come after the closing brace.
        vxs_imageIO abandoned(previous);
        abandoned.header.setFields(dims, 1, nullptr, nullptr, 1, nullptr, 2);
        ASSERT_EQ(abandoned.beginImageRows(2), 0);
        ASSERT_EQ(abandoned.writeImageRow(img.data()), 0);
    }
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(readFile(previous) == previousBytes);
    EXPECT_TRUE(temporariesIn(dir.path("")).empty());
}

// Every refused request, through the C++ writer or the C entries, is refused before the output
// is touched: a previous file of the same name stays byte for byte, and no temporary is left.
TEST(VxsWriter, RefusalsLeaveThePreviousFile)
{
    ScratchDir dir;
    const uint32_t dims[5] = {30, 20, 10, 1, 1};
    const uint32_t zeroDims[5] = {30, 0, 10, 1, 1};
    // img holds just 30 * 20 * 10 * 2 = 12000 bytes, far less than these extents claim. The
    // refusal has to come before any element is read.
    const uint32_t hugeDims[5] = {65536, 32767, 1, 1, 1};
    const uint32_t block[5] = {16, 16, 4, 1, 1};
    const uint32_t hugeBlock[5] = {65536, 32767, 1, 1, 1}; // 2^31 - 2^16 bytes of uint8
    const Bytes img = smoothImage(dims, 2);
    const std::string previous = dir.path("previous.vxs");
    // Written with code 2 and this block size, the same settings as the final plane-list call,
    // which is expected to reproduce these bytes.
    ASSERT_EQ(writeImage(previous, img, dims, 1, block, 2, 2), 0);
    const Bytes previousBytes = readFile(previous);
    std::filesystem::create_directory(dir.path("folder.vxs"));

    std::vector<const void*> planes;
    for (uint32_t z = 0; z < dims[2]; z++)
        planes.push_back(img.data() + z * dims[0] * dims[1] * 2);
    std::vector<const void*> planesWithAGap = planes;
    // One null in the middle of the list, so checking only the first entry would not be enough.
    planesWithAGap[7] = nullptr;

    // Through the C++ writer with header fields as given.
    auto write = [](const std::string& path, const uint32_t* d, const uint32_t* b, int dataType,
                    int code, const void* buffer) -> std::function<int()> {
        // Captures by value: the path may be a temporary that is gone once this lambda returns, so
        // the string is copied. The extents and the image are copied only as pointers, to arrays
        // that live until the test ends.
        return [=] {
            vxs_imageIO io(path);
            io.header.setFields(d, dataType, nullptr, b, code, nullptr, 2);
            return io.writeImage(buffer, 4);
        };
    };
    // Points into previous, which must not be changed while the cases use it.
    const char* to = previous.c_str();
    // The table stores calls instead of results, so that each one runs inside its own output
    // capture and is followed by its own file checks.
    const struct {
        const char* what;
        std::function<int()> call;
        int expected;
    } cases[] = {
        {"folder missing", write("/nonexistent/dir/x.vxs", dims, block, 1, 1, img.data()), 5},
        {"name of a folder", write(dir.path("folder.vxs"), dims, block, 1, 1, img.data()), 5},
        {"name of a device", write("/dev/full", dims, block, 1, 0, img.data()), 5},
        {"extent 0", write(previous, zeroDims, block, 1, 1, img.data()), VXS_ERROR_ARGUMENT},
        {"element code 10", write(previous, dims, block, 10, 1, img.data()), VXS_ERROR_ARGUMENT},
        {"no buffer", write(previous, dims, block, 1, 1, nullptr), VXS_ERROR_ARGUMENT},
        {"compression code 3", write(previous, dims, block, 1, 3, img.data()), 5},
        {"compression code -1", write(previous, dims, block, 1, -1, img.data()), 5},
        {"bzip2 block that may store 2^31 bytes",
         write(previous, hugeDims, hugeBlock, 0, 1, img.data()), VXS_ERROR_ARGUMENT},
        {"writeVXSstack, compression code 3",
         [&] { return writeVXSstack(img.data(), to, dims, 1, 4, nullptr, block, 3, nullptr); }, 5},
        {"writeVXSstack, compression code 255",
         [&] { return writeVXSstack(img.data(), to, dims, 1, 4, nullptr, block, 255, nullptr); }, 5},
        {"writeVXSstack, no extents",
         [&] { return writeVXSstack(img.data(), to, nullptr, 1, 4, nullptr, block, 1, nullptr); },
         VXS_ERROR_ARGUMENT},
        {"writeVXSstackSlices, no plane list",
         [&] { return writeVXSstackSlices(nullptr, to, dims, 1, 4, nullptr, block, 1, nullptr); },
         VXS_ERROR_ARGUMENT},
        {"writeVXSstackSlices, plane 7 missing",
         [&] { return writeVXSstackSlices(planesWithAGap.data(), to, dims, 1, 4, nullptr, block, 1, nullptr); },
         VXS_ERROR_ARGUMENT},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.call(), c.expected) << c.what;
        const std::string out = testing::internal::GetCapturedStdout();
        // This is also the check that something was printed: for an empty string the next
        // comparison would hold, since npos equals 0 - 1 in size_t.
        EXPECT_EQ(out.rfind("ERROR: ", 0), 0u) << c.what << ": " << out;
        EXPECT_EQ(out.find('\n'), out.size() - 1) << c.what << ": one line, not one per block";
        // Compared after each call and not once at the end, so the message names the request that
        // touched the file.
        EXPECT_TRUE(readFile(previous) == previousBytes) << c.what;
        EXPECT_TRUE(temporariesIn(dir.path("")).empty()) << c.what;
    }
    // The same plane list without the gap is written.
    EXPECT_EQ(writeVXSstackSlices(planes.data(), to, dims, 1, 4, nullptr, block, 2, nullptr), 0);
    // This time the file was rewritten. It matches because image, block extents and compression
    // code are those of the first write.
    EXPECT_TRUE(readFile(previous) == previousBytes);
    // Putting a temporary in place by renaming would have turned the device into a plain file.
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
    // A directory iterator equal to the end iterator means that the folder is still empty.
    EXPECT_EQ(std::filesystem::directory_iterator(dir.path("folder.vxs")),
              std::filesystem::directory_iterator());
}

// A plane read touches only the blocks it overlaps: the others may hold garbage.
TEST(VxsReader, SkipsBlocksOutsideTheRegion)
{
    ScratchDir dir;
    const std::string path = dir.path("example.vxs");
    const uint32_t dims[5] = {101, 151, 29, 1, 1};
    const Bytes img = smoothImage(dims, 2);
    ASSERT_EQ(writeImage(path, img, dims, 1, nullptr, 2, -1), 0);

    vxs_image_header h;
    ASSERT_EQ(h.readHeader(path), 0);
    // The damage is applied to a copy in memory and written back, with header, offset table and
    // file length unchanged, so readHeader still accepts the file.
    Bytes file = readFile(path);
    for (uint64_t i = 0; i < 16; i++) {
        uint32_t start[5], ext[5];
        h.blockOriginAndExtent(i, start, ext);
        // Plane 10 lies in the layer z 8 to 15, which is blocks 4 to 7 of the 16. These four stay
        // intact.
        if (start[2] == 8) // grid coordinate b2 = 1 holds plane 10
            continue;
        // Table offsets count from the first block byte, so the 447 bytes of header and table are
        // added. The cast is fine because i stays below 16, where the offset is never -1.
        const uint64_t from = 447 + uint64_t(h.blockCompressedOffset(i));
        std::fill(file.begin() + from, file.begin() + from + h.blockCompressedSizeInBytes(i), 0xFF);
    }
    writeFile(path, file);

    vxs_ROI roi;
    roi.setPlane(10, 2, dims);
    Bytes got;
    ASSERT_EQ(readRegion(path, roi, 2, got), 0);
    EXPECT_TRUE(got == extractRegion(img, dims, 2, roi));

    // The full read is the counter-check that the garbage matters. 0xFF cannot begin a zlib
    // stream, whose first byte has 8 in its low four bits, so block 0 must fail.
    roi.setFullImage(dims);
    testing::internal::CaptureStdout();
    EXPECT_EQ(readRegion(path, roi, 2, got), 3);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "ERROR: workerfunc: uncompressing data at block 0 with zlib. Error code "),
              std::string::npos);
}

TEST(VxsReader, RequestErrors)
{
    ScratchDir dir;
    const std::string path = dir.path("img.vxs");
    const uint32_t dims[5] = {20, 10, 6, 1, 1};
    const Bytes img = smoothImage(dims, 2);
    ASSERT_EQ(writeImage(path, img, dims, 1, nullptr, 1, 2), 0);

    // Filled with a marker that the last line of the test looks for: a refused request may not
    // write a single byte here.
    Bytes got(elementCount(dims) * 2, 0x5A);
    vxs_ROI roi;
    roi.setFullImage(dims);

    // An empty name is refused with code 3 on stderr, unlike the other errors of this test, which
    // go to stdout.
    vxs_imageIO unnamed("");
    testing::internal::CaptureStderr();
    EXPECT_EQ(unnamed.readImage(got.data(), roi, 1), 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: Filename has not been defined. We cannot read image\n");

    // The constructor takes a missing file without complaint. readImage reads the header itself
    // when none has been read, and hands on that error's code 2.
    vxs_imageIO missing(dir.path("missing.vxs"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(missing.readImage(got.data(), roi, 1), 2);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("could not be opened to read header"),
              std::string::npos);

    // Regions reaching outside the image, or upside down, are refused before any block is read.
    const struct {
        int dim;
        uint32_t lower, upper;
    } outside[] = {{0, 0, 20}, {2, 5, 6}, {1, 4, 3}, {3, 0, 1}, {4, 1, 1}};
    // Upper bounds are inclusive, so x 20 of 20 is one too far, as are z 6 of 6 and index 1 on an
    // axis of length 1. The case {1, 4, 3} lies inside the image but has its bounds swapped.
    for (const auto& c : outside) {
        vxs_ROI bad;
        bad.setFullImage(dims);
        bad.lowerBound[c.dim] = c.lower;
        bad.upperBound[c.dim] = c.upper;
        // A new object per case, so no refusal can depend on a header or state left by the one
        // before.
        vxs_imageIO io(path);
        testing::internal::CaptureStdout();
        EXPECT_EQ(io.readImage(got.data(), bad, 2), VXS_ERROR_ARGUMENT) << "dim " << c.dim;
        EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("ERROR: readImage: the region", 0), 0u);
    }
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](unsigned char b) { return b == 0x5A; }));
}

namespace {

// Damages a valid file (bzip2, 20 x 10 x 6 u16, blocks 8 x 8 x 4: 12 blocks, table at 319).
struct DamageCase {
    const char* what;
    // Works on the complete file bytes and may also change their number.
    void (*damage)(Bytes& file);
    // When this is not 0 the test stops after the header, so readImageCode is not looked at.
    int readHeaderCode;  // from readHeader
    int readImageCode;   // from a full read when the header is accepted
    // Null asks only for output that starts with "ERROR: ".
    const char* lineForEveryBlock = nullptr; // the read's whole output, one such line per block
};

// One version byte, 20 bytes of extents, 20 of voxel size, one byte each for data type and
// compression, 256 of metadata and 20 of block extents: 1 + 20 + 20 + 1 + 1 + 256 + 20 = 319.
constexpr size_t tableAt = 319;
// The grid of the undamaged file: 20 / 8, 10 / 8 and 6 / 4 rounded up give 3 * 2 * 2 = 12.
constexpr uint64_t N = 12;

// Byte positions used below: image extents at 1 + 4 * d, data type at 41, compression at 42, block
// extents at 299 + 4 * d. Entries that readHeader must refuse come first. The last three have a
// consistent header and fail only while blocks are decoded, with code 2 for bzip2, 3 for zlib and
// 5 for an unknown compression.
const DamageCase damageCases[] = {
    {"file ends in the fixed part", [](Bytes& f) { f.resize(100); }, VXS_ERROR_DATA, 0},
    {"file ends in the offset table", [](Bytes& f) { f.resize(tableAt + 8 * 5); }, VXS_ERROR_DATA, 0},
    {"file ends in the block data", [](Bytes& f) { f.pop_back(); }, VXS_ERROR_DATA, 0},
    {"x extent 0", [](Bytes& f) { storeU32(f, 1, 0); }, VXS_ERROR_DATA, 0},
    {"t extent 0", [](Bytes& f) { storeU32(f, 17, 0); }, VXS_ERROR_DATA, 0},
    {"z block extent 0", [](Bytes& f) { storeU32(f, 299 + 8, 0); }, VXS_ERROR_DATA, 0},
    {"element code 10", [](Bytes& f) { f[41] = 10; }, VXS_ERROR_DATA, 0},
    {"extents overflow", [](Bytes& f) { for (int d = 0; d < 5; d++) storeU32(f, 1 + 4 * d, 0xFFFFFFFFu); },
     VXS_ERROR_DATA, 0},
    {"block of 2^32 bytes", [](Bytes& f) { storeU32(f, 299, 65536); storeU32(f, 303, 32768); },
     VXS_ERROR_DATA, 0},
    {"more blocks than the file holds", [](Bytes& f) { storeU32(f, 1, 0xFFFFFFF0u); storeU32(f, 299, 1); },
     VXS_ERROR_DATA, 0},
    {"offset table decreases", [](Bytes& f) { storeU64(f, tableAt + 8 * 3, 0); }, VXS_ERROR_DATA, 0},
    {"last block past the end", [](Bytes& f) { storeU64(f, tableAt + 8 * (N - 1), loadU64(f, tableAt + 8 * (N - 1)) + 1); },
     VXS_ERROR_DATA, 0},
    {"stored block longer than any can be",
     [](Bytes& f) {
         // Grow block 0 by 2000 bytes (past the 1112-byte bound of a 512-byte block) and keep
         // every other block and the file length consistent.
         f.insert(f.begin() + tableAt + 8 * N, 2000, 0);
         // Entries are running ends, so adding 2000 to all of them lengthens block 0 alone; the
         // differences between later entries stay the same.
         for (uint64_t i = 0; i < N; i++)
             storeU64(f, tableAt + 8 * i, loadU64(f, tableAt + 8 * i) + 2000);
     },
     VXS_ERROR_DATA, 0},
    {"bzip2 block 0 empty", [](Bytes& f) { storeU64(f, tableAt, 0); }, VXS_ERROR_DATA, 0},
    {"1 MB of empty blocks declaring 1.4e14 bytes",
     [](Bytes& f) {
         // 64 x 64 x 32 blocks of 1024 x 1024 x 512 uint16: 131,072 zero-length bzip2 blocks.
         const uint32_t dims[5] = {65536, 65536, 16384, 1, 1}, block[5] = {1024, 1024, 512, 1, 1};
         // Replaces the whole file: 319 fixed bytes and 131072 entries of 8 bytes, which is 1 MiB
         // of table. All ends are 0, so each block is empty and no block data follows.
         f.assign(tableAt + 8 * 131072, 0);
         f[41] = 1;
         f[42] = 1;
         // 65536 * 65536 * 16384 elements of two bytes are 2^47 bytes, about 1.4e14. Both sets of
         // extents must be written, or the grid would not match the table length.
         for (int d = 0; d < 5; d++) {
             storeU32(f, 1 + 4 * d, dims[d]);
             storeU32(f, 299 + 4 * d, block[d]);
         }
     },
     VXS_ERROR_DATA, 0},
    {"compression code 0 on bzip2 data", [](Bytes& f) { f[42] = 0; }, VXS_ERROR_DATA, 0},
    {"bzip2 stream damaged", [](Bytes& f) { f[tableAt + 8 * N + 20] ^= 0x55; }, 0, 2},
    {"compression code 2 on bzip2 data", [](Bytes& f) { f[42] = 2; }, 0, 3},
    {"compression code 3", [](Bytes& f) { f[42] = 3; }, 0, 5,
     "ERROR: workerfunc: decompression type not implemented"},
};

class VxsDamagedFile : public testing::TestWithParam<DamageCase> {};

// Shows the description in place of the struct's bytes, as for the round-trip cases above.
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.what; }

} // namespace

// Writes a valid bzip2 file, damages it and reads it in two stages. A case either ends at the
// header, which must then be untouched, or gets past it and must fail in the full read.
TEST_P(VxsDamagedFile, IsRefused)
{
    const DamageCase& c = GetParam();
    ScratchDir dir;
    const std::string path = dir.path("img.vxs");
    const uint32_t dims[5] = {20, 10, 6, 1, 1};
    const uint32_t block[5] = {8, 8, 4, 1, 1};
    // The positions and block counts in the damage table hold for exactly these extents, block
    // extents and compression, so the two must be changed together.
    ASSERT_EQ(writeImage(path, smoothImage(dims, 2), dims, 1, block, 1, 2), 0);
    Bytes file = readFile(path);
    c.damage(file);
    writeFile(path, file);

    vxs_imageIO io(path);
    testing::internal::CaptureStdout();
    // Reads into the header of io, which the full read below then uses.
    const int headerCode = io.header.readHeader(path);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(headerCode, c.readHeaderCode) << out;
    if (headerCode != 0) {
        EXPECT_EQ(out.rfind("ERROR: vxs_image_header::readHeader : file ", 0), 0u) << out;
        // A new header has extents of 0 and no offsets, so values left from a half-parsed file
        // would show here.
        EXPECT_EQ(io.header.dims[0], 0u) << "a refused header must stay as it was";
        EXPECT_TRUE(io.header.blockOffsets.empty());
        return;
    }
    vxs_ROI roi;
    roi.setFullImage(io.header.dims);
    // Sized from the header just accepted; the cases that get this far leave extents and data type
    // alone.
    Bytes got(roi.numberOfElements() * io.header.bytesPerElement());
    testing::internal::CaptureStdout();
    EXPECT_EQ(io.readImage(got.data(), roi, 3), c.readImageCode);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("ERROR: ", 0), 0u) << out;
    if (c.lineForEveryBlock) {
        // Three threads may report in any order, but the lines are identical, so twelve of them
        // compare equal regardless. A missing, extra or broken line does not.
        std::string expected;
        for (uint64_t i = 0; i < N; i++)
            expected += c.lineForEveryBlock + std::string("\n");
        EXPECT_EQ(out, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, VxsDamagedFile, testing::ValuesIn(damageCases),
                         [](const testing::TestParamInfo<DamageCase>& info) {
                             // Descriptions hold spaces and signs that GoogleTest does not accept
                             // in names, so these become underscores. Two descriptions must not
                             // differ in such characters alone, or their names would clash.
                             std::string n = info.param.what;
                             for (char& ch : n)
                                 if (!isalnum((unsigned char)ch))
                                     ch = '_';
                             return n;
                         });

// A header changed in memory after reading cannot make a worker read past its buffer.
TEST(VxsReader, StoredBlockLongerThanBufferFromAlteredHeader)
{
    ScratchDir dir;
    const std::string path = dir.path("img.vxs");
    const uint32_t dims[5] = {20, 10, 6, 1, 1};
    const uint32_t block[5] = {8, 8, 4, 1, 1};
    const Bytes img = smoothImage(dims, 2);
    // Stored raw, so block 0 takes exactly 8 * 8 * 4 * 2 = 512 bytes.
    ASSERT_EQ(writeImage(path, img, dims, 1, block, 0, 1), 0);
    vxs_imageIO io(path);
    ASSERT_EQ(io.header.readHeader(path), 0);
    // Block 0 now claims 512 + 4096 = 4608 bytes. readHeader cannot object any more, so the check
    // has to sit in the read itself.
    io.header.blockOffsets[0] += 4096;
    vxs_ROI roi;
    // Plane 0 crosses the first layer of blocks, and with it block 0.
    roi.setPlane(0, 2, dims);
    Bytes got(20 * 10 * 2);
    testing::internal::CaptureStdout();
    // The failure also shows that readImage works from the header already in memory and does not
    // load it again from the intact file.
    EXPECT_EQ(io.readImage(got.data(), roi, 2), VXS_ERROR_DATA);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("is longer than any stored block can be"),
              std::string::npos);
}

// The two writers get the same image, once as one buffer and once as a list of planes, and must
// produce equal files. The readers are then checked on the first file, including their different
// treatment of null outputs.
TEST(VxsCEntries, StackAndSlicesRoundTrip)
{
    ScratchDir dir;
    const uint32_t dims[5] = {23, 19, 5, 2, 2};
    const uint32_t block[5] = {16, 8, 2, 1, 1};
    const float voxel[5] = {0.25f, 0.25f, 1.5f, 1.0f, 1.0f};
    char meta[256] = "Testing metadata";
    const Bytes img = smoothImage(dims, 2);
    const uint64_t planeBytes = uint64_t(dims[0]) * dims[1] * 2;
    // Each plane gets its own allocation, so the slice writer must follow all 5 * 2 * 2 = 20
    // pointers and cannot run on from one plane into the next. The order is z first, then the
    // fourth and fifth axes.
    std::vector<Bytes> planes;
    std::vector<const void*> planePtrs;
    for (uint64_t p = 0; p < uint64_t(dims[2]) * dims[3] * dims[4]; p++)
        planes.emplace_back(img.begin() + p * planeBytes, img.begin() + (p + 1) * planeBytes);
    for (const Bytes& p : planes)
        planePtrs.push_back(p.data());

    const std::string stack = dir.path("stack.vxs"), slices = dir.path("slices.vxs");
    ASSERT_EQ(writeVXSstack(img.data(), stack.c_str(), dims, 1, 10, voxel, block, 1, meta), 0);
    // Three threads against ten above; the count must not show in the file.
    ASSERT_EQ(writeVXSstackSlices(planePtrs.data(), slices.c_str(), dims, 1, 3, voxel, block, 1, meta), 0);
    EXPECT_TRUE(readFile(stack) == readFile(slices));

    uint32_t hdims[5], hblock[5];
    int32_t dataType = -1, compression = -1;
    float hvoxel[5];
    char hmeta[256];
    testing::internal::CaptureStdout();
    // One null among the outputs is enough for a refusal, here the data type.
    EXPECT_EQ(readVXSheader(stack.c_str(), hdims, nullptr, hvoxel, hblock, &compression, hmeta),
              VXS_ERROR_ARGUMENT);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ERROR: readVXSheader: an output is missing\n");
    ASSERT_EQ(readVXSheader(stack.c_str(), hdims, &dataType, hvoxel, hblock, &compression, hmeta), 0);
    EXPECT_EQ(std::memcmp(hmeta, meta, 256), 0);
    EXPECT_EQ(dataType, 1);
    EXPECT_EQ(compression, 1);
    for (int d = 0; d < 5; d++) {
        EXPECT_EQ(hdims[d], dims[d]);
        EXPECT_EQ(hblock[d], block[d]);
        // Exact comparison is right for these floats, as they are stored and loaded without
        // arithmetic.
        EXPECT_EQ(hvoxel[d], voxel[d]);
    }

    uint32_t rdims[5] = {};
    int32_t rtype = -1;
    // Unlike readVXSheader, this entry accepts null for its last four outputs.
    void* back = readVXSstack(stack.c_str(), rdims, &rtype, -1, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(rtype, 1);
    EXPECT_EQ(std::memcmp(rdims, dims, sizeof(dims)), 0);
    EXPECT_EQ(std::memcmp(back, img.data(), img.size()), 0);
    // The buffer belongs to the caller and is released with free, not delete.
    std::free(back);

    testing::internal::CaptureStdout();
    EXPECT_EQ(readVXSstack(dir.path("missing.vxs").c_str(), rdims, &rtype, 1, nullptr, nullptr,
                           nullptr, nullptr),
              nullptr);
    testing::internal::GetCapturedStdout();
}

// With memory or threads running out, the C entries return their codes (or no buffer) after an
// "ERROR: " line instead of letting an exception end the caller, and a refused write leaves the
// previous file. Each call runs in a child that may map only a little more (1 MiB, or one
// thread's stack).
TEST(VxsCEntries, MemoryOrThreadsRunningOut)
{
    ScratchDir dir;
    const uint32_t dims[5] = {20, 10, 6, 1, 1};
    const Bytes img = smoothImage(dims, 2);
    std::vector<const void*> planes;
    for (uint32_t z = 0; z < dims[2]; z++)
        planes.push_back(img.data() + z * dims[0] * dims[1] * 2);
    const std::string small = dir.path("small.vxs");
    ASSERT_EQ(writeImage(small, img, dims, 1, nullptr, 1, 2), 0);
    const Bytes smallBytes = readFile(small);

    // Files made by hand: the header and, where the reader looks at it first, the offset table;
    // the block data is a hole. Larger than any free memory the test process may still hold.
    auto craft = [](const std::string& path, const uint32_t craftDims[5], const uint32_t* block,
                    int dataType, int code, bool withTable) {
        // Lets the header class compute the layout, so the crafted files follow the same grid and
        // offsets as real ones.
        vxs_image_header h;
        h.setFields(craftDims, dataType, nullptr, block, code, nullptr, 2);
        const uint64_t n = h.numberOfBlocks();
        if (withTable) // one byte per block
            for (uint64_t i = 0; i < n; i++)
                h.blockOffsets.push_back(i + 1);
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_EQ(h.writeHeader(f), 0);
        std::fclose(f);
        // Extends the file to the length the header implies, one byte of data per block. Shorter,
        // it would be refused as truncated before any large allocation was tried.
        std::filesystem::resize_file(path, h.firstBlockByte() + n);
    };
    // 1 GiB of bzip2-coded uint16 declared in 70 kB: the header is sound, the reader must refuse
    // the allocation.
    const uint32_t bigDims[5] = {1024, 1024, 512, 1, 1};
    const std::string big = dir.path("big.vxs");
    craft(big, bigDims, nullptr, 1, 1, true);
    vxs_image_header bigHeader;
    // Makes sure that the later failure comes from memory and not from a header the reader
    // rejects.
    ASSERT_EQ(bigHeader.readHeader(big), 0);
    // 2^24 raw blocks of one byte: a 128 MiB offset table to allocate.
    const uint32_t manyDims[5] = {1u << 24, 1, 1, 1, 1}, unit[5] = {1, 1, 1, 1, 1};
    const std::string many = dir.path("many.vxs");
    // The table stays part of the hole, because the read should already fail when it reserves 2^24
    // * 8 bytes for the list.
    craft(many, manyDims, unit, 0, 0, false);
    // 1 GiB of zeros to write, mapped but never touched.
    const size_t zeroBytes = size_t(1) << 30;
    // Mapped before the children are started, so they inherit it and its 1 GiB does not come out
    // of their margin.
    void* zeros = mmap(nullptr, zeroBytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(zeros, MAP_FAILED);

    const std::string outputPath = dir.path("child.out");
    const struct {
        const char* what;
        std::function<int()> call;
        int expected;
        std::string message;
        // Address space the child may still add. With thread stacks of 256 MiB, 1 MiB allows no
        // thread at all, while 272 MiB allows one stack and leaves 16 MiB, too little for a
        // second.
        uint64_t margin = uint64_t(1) << 20;
    } cases[] = {
        {"writeVXSstack without a thread",
         [&] { return writeVXSstack(img.data(), small.c_str(), dims, 1, 4, nullptr, nullptr, 1, nullptr); },
         VXS_ERROR_RESOURCES, "ERROR: writeImage: cannot write file " + small + ": no thread could be started"},
        {"writeVXSstack with its writer thread but no compressor",
         [&] { return writeVXSstack(img.data(), small.c_str(), dims, 1, 4, nullptr, nullptr, 1, nullptr); },
         VXS_ERROR_RESOURCES, "ERROR: writeImage: cannot write file " + small + ": no thread could be started",
         uint64_t(272) << 20},
        {"writeVXSstackSlices without a thread",
         [&] { return writeVXSstackSlices(planes.data(), small.c_str(), dims, 1, 4, nullptr, nullptr, 1, nullptr); },
         VXS_ERROR_RESOURCES, "ERROR: writeImage: cannot write file " + small + ": no thread could be started"},
        {"writeVXSstack without memory for its buffers",
         [&] { return writeVXSstack(zeros, small.c_str(), bigDims, 1, 8, nullptr, nullptr, 1, nullptr); },
         VXS_ERROR_RESOURCES, "ERROR: writeImage: cannot write file " + small + ": not enough memory"},
        {"readVXSstack without a thread",
         [&] {
             // A child can hand back only an exit code, so the pointer becomes 0 for a buffer and
             // 1 for none.
             uint32_t d[5];
             int32_t type;
             return readVXSstack(small.c_str(), d, &type, 4, nullptr, nullptr, nullptr, nullptr) ? 0 : 1;
         },
         1, "ERROR: readImage: no thread could be started to read file " + small},
        {"readVXSstack without memory for the image",
         [&] {
             uint32_t d[5];
             int32_t type;
             return readVXSstack(big.c_str(), d, &type, 4, nullptr, nullptr, nullptr, nullptr) ? 0 : 1;
         },
         1, "ERROR: readVXSstack: not enough memory for the image of file " + big},
        {"readVXSheader without memory for the offset table",
         [&] {
             uint32_t d[5], b[5];
             int32_t type, code;
             float voxel[5];
             char meta[256];
             return readVXSheader(many.c_str(), d, &type, voxel, b, &code, meta);
         },
         VXS_ERROR_RESOURCES,
         "ERROR: vxs_image_header::readHeader : file " + many + " has 16777216 blocks, more than the memory can list"},
    };
    for (const auto& c : cases) {
        // The limits cannot be undone easily, so they are set in a child, whose output goes to a
        // file for the checks below.
        const int code = exitCodeOfChild(
            [&] {
                // Threads then need fresh stacks larger than the limit allows, cached ones too small.
                pthread_attr_t huge;
                pthread_attr_init(&huge);
                pthread_attr_setstacksize(&huge, size_t(256) << 20);
                // Changes the default for threads created without attributes of their own, a glibc
                // extension. It has to happen before the call starts its threads.
                pthread_setattr_default_np(&huge);
                // Set last, directly before the call, so the preparation does not use up the
                // margin.
                limitAddressSpace(c.margin);
                return c.call();
            },
            outputPath);
        EXPECT_EQ(code, c.expected) << c.what;
        const Bytes out = readFile(outputPath);
        // Only the start of the output is compared, so text after the expected message is allowed.
        EXPECT_EQ(std::string(out.begin(), out.end()).rfind(c.message, 0), 0u)
            << c.what << ": " << std::string(out.begin(), out.end());
        // Holds for reads and writes alike: small is the output of the writing cases and the input
        // of one reading case.
        EXPECT_TRUE(readFile(small) == smallBytes) << c.what;
        EXPECT_TRUE(temporariesIn(dir.path("")).empty()) << c.what;
    }
    // Only after the loop, since the child that writes from this mapping needs to inherit it.
    munmap(zeros, zeroBytes);
}
