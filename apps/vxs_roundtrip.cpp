// vxs_roundtrip [basename x y z c t]: converts a raw unsigned 16-bit volume to vxs twice (from one
// buffer and from a list of planes), prints the header and reads the first file back to compare.
// Uses only the shared library's C entries.
//
// Exit status: 0 when everything matched, 1 when a write, the header read, the read-back or the
// comparison failed, 2 for bad arguments or an unreadable raw file.

#include "backend/error.h"
#include "standardOptions.h"
#include "vxs.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace {

// Sends a raw 16-bit image through the vxs library and checks that it comes back unchanged.
// roundTrip validates the names and extents, loads the raw file, writes it once from a single
// buffer and once from separate planes, then prints the header and compares the first file with
// the data in memory. A failed write or header read is remembered in a status and the run goes on,
// whereas a failed or differing read-back ends it at once. The second file is judged by the
// writer's return code alone.
const programHelp help{
    "vxs_roundtrip",
    "Usage: vxs_roundtrip [basename x y z c t]\n"
    "       vxs_roundtrip --help | --version\n"
    "Checks the vxs shared library through its C entries: reads basename.raw (unsigned 16-bit, x\n"
    "fastest, extents x y z c t), writes it to basename.vxs from one buffer and to\n"
    "basename_stackSlice.vxs from one buffer per plane, prints the header and reads basename.vxs back\n"
    "to compare. Without arguments: ../../testData/img, 101 x 151 x 29 x 1 x 1.\n"
    "Exit status: 0 everything matched, 1 a write, the header read or the read-back failed or\n"
    "differed, 2 wrong arguments or an unreadable raw file.\n",
    tarvane::status::unusableInput};

// Uses the steady clock, which adjustments of the system time do not disturb; fractions of a
// millisecond are dropped.
long elapsedMs(std::chrono::steady_clock::time_point since)
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - since)
                    .count());
}

// Decimal extent; text that is not a number counts as 0, as does a value beyond 32 bits.
uint32_t parseExtent(const char* text)
{
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    // strtoull accepts a minus sign and wraps the value, hence the separate test for it. Too many
    // digits saturate at the 64-bit maximum, which the range test catches. The 0 returned is
    // refused by the extents check in roundTrip.
    if (end == text || text[0] == '-' || v > std::numeric_limits<uint32_t>::max())
        return 0;
    return uint32_t(v);
}

// The whole program; main reports what escapes it.
int roundTrip(int argc, char** argv)
{
    // Must come before the first output, since setvbuf may only be called on a stream not yet
    // used.
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // one flushed line at a time
    if (const std::optional<int> answered = answerStandardOptions(help, argc, argv))
        return *answered;
    const char* basename = "../../testData/img";
    uint32_t dims[5] = {101, 151, 29, 1, 1};
    const uint32_t blockSize[5] = {96, 96, 8, 1, 1};
    char metadata[256] = "Testing metadata";

    if (argc > 1) {
        if (argc != 7)
            return refuseCommandLine(help, "wrong number of arguments. Call the programs with <filename> x y z c t");
        basename = argv[1];
        for (int d = 0; d < 5; d++)
            dims[d] = parseExtent(argv[2 + d]);
    }

    // Each derived name must fit its 256-byte buffer, the longest suffix included.
    char rawName[256], vxsName[256], sliceName[256];
    // The longest suffix has 15 characters and the terminator takes one more, so a base name may
    // have up to 256 - 1 - 15 = 240. Checking it here keeps the snprintf calls below from cutting
    // a name short.
    if (std::strlen(basename) + std::strlen("_stackSlice.vxs") >= sizeof(sliceName)) {
        std::printf("ERROR: base name too long: at most %zu characters\n",
                    sizeof(sliceName) - 1 - std::strlen("_stackSlice.vxs"));
        return 2;
    }
    std::snprintf(rawName, sizeof(rawName), "%s.raw", basename);
    std::snprintf(vxsName, sizeof(vxsName), "%s.vxs", basename);
    std::snprintf(sliceName, sizeof(sliceName), "%s_stackSlice.vxs", basename);

    // The product of five 32-bit extents can exceed 64 bits, so each multiplication is checked.
    // Once one step fails, the && skips the remaining ones. The default extents give 101 x 151 x
    // 29 = 442279 elements.
    uint64_t numElements = 1;
    bool extentsOk = true;
    for (int d = 0; d < 5; d++) {
        extentsOk = extentsOk && dims[d] > 0 &&
                    !__builtin_mul_overflow(numElements, uint64_t(dims[d]), &numElements);
    }
    // Half the largest size_t, because each element takes two bytes and the byte count must fit as
    // well.
    if (!extentsOk || numElements > std::numeric_limits<size_t>::max() / 2) {
        std::printf("ERROR: extents %u %u %u %u %u do not describe an image\n", dims[0], dims[1],
                    dims[2], dims[3], dims[4]);
        return 2;
    }

    // Zeroed memory is what makes a short raw file usable: elements that fread does not fill are
    // 0, as the warning below says.
    uint16_t* raw = static_cast<uint16_t*>(std::calloc(numElements, sizeof(uint16_t)));
    if (!raw) {
        std::printf("ERROR: not enough memory for %" PRIu64 " elements\n", numElements);
        return 2;
    }
    std::printf("Reading file %s\n", rawName);
    FILE* fid = std::fopen(rawName, "rb");
    if (!fid) {
        std::printf("ERROR: opening file %s\n", basename);
        std::free(raw);
        return 2;
    }
    const size_t got = std::fread(raw, sizeof(uint16_t), numElements, fid);
    std::fclose(fid);
    if (got != numElements)
        std::printf("WARNING: file %s holds %zu of %" PRIu64 " elements; the rest are taken as 0\n",
                    rawName, got, numElements);

    // Only ever goes from 0 to 1, so a later success cannot hide an earlier failure.
    int status = 0;
    std::printf("Compressing file to %s\n", vxsName);
    auto t0 = std::chrono::steady_clock::now();
    // The data type passed is 1, the same code the read-back is tested for further down.
    int err = writeVXSstack(raw, vxsName, dims, 1, 10, nullptr, blockSize, 1, metadata);
    std::printf("Took %ld ms\n", elapsedMs(t0));
    if (err != 0) {
        std::printf("ERROR: writing file %s failed with code %d\n", vxsName, err);
        status = 1;
    }

    // One buffer per plane of every channel and time point, in file order.
    const uint64_t planeElements = uint64_t(dims[0]) * dims[1];
    // Channels and time points are laid out as further planes, so the default extents give 29
    // planes of 15251 elements.
    const uint64_t numPlanes = uint64_t(dims[2]) * dims[3] * dims[4];
    std::vector<uint16_t*> planes(numPlanes);
    for (uint64_t p = 0; p < numPlanes; p++) {
        // Each plane gets an allocation of its own, so the writer has to follow the pointers and
        // cannot rely on the planes lying next to each other. Plane p is copied from element p *
        // planeElements, plane 2 thus from 30502.
        planes[p] = new uint16_t[planeElements];
        std::memcpy(planes[p], raw + p * planeElements, planeElements * sizeof(uint16_t));
    }
    std::printf("Compressing file to %s using double pointer\n", sliceName);
    t0 = std::chrono::steady_clock::now();
    err = writeVXSstackSlices(reinterpret_cast<const void* const*>(planes.data()), sliceName, dims, 1,
                              10, nullptr, blockSize, 1, metadata);
    std::printf("Took %ld ms\n", elapsedMs(t0));
    if (err != 0) {
        std::printf("ERROR: writing file %s failed with code %d\n", sliceName, err);
        status = 1;
    }
    for (uint16_t* p : planes)
        delete[] p;

    std::printf("reading header...\n");
    uint32_t hdims[5] = {0, 0, 0, 0, 0}, hblock[5] = {0, 0, 0, 0, 0};
    int32_t dataType = 0, compressionType = 0;
    float voxelSize[5] = {0, 0, 0, 0, 0};
    char hmeta[256] = {0};
    // On failure the lines below still print what the variables hold, which is why they all start
    // at zero.
    if (readVXSheader(vxsName, hdims, &dataType, voxelSize, hblock, &compressionType, hmeta) != 0)
        status = 1;
    // The precision bounds the print to the buffer, even if the text fills it without a
    // terminator.
    std::printf("Metadata: %.256s\n", hmeta);
    std::printf("Compression type = %d, data type = %d\n", compressionType, dataType);
    for (int d = 0; d < 5; d++)
        std::printf("%d\t%d\t%f\n", int(hdims[d]), int(hblock[d]), voxelSize[d]);

    std::printf("Reading full image\n");
    uint32_t rdims[5] = {0, 0, 0, 0, 0};
    int32_t rtype = 0;
    t0 = std::chrono::steady_clock::now();
    uint16_t* back = static_cast<uint16_t*>(
        readVXSstack(vxsName, rdims, &rtype, -1, nullptr, nullptr, nullptr, nullptr));
    // Taken before the checks, so that the time covers the read alone and not the comparison.
    const long readMs = elapsedMs(t0);
    // The type is tested before any element is used, since the buffer is treated as 16-bit values.
    // The buffer belongs to this function and is released with free on each path; free accepts the
    // null of a failed read.
    if (!back || rtype != 1) {
        std::printf("ERROR: reading file\n");
        std::free(back);
        std::free(raw);
        return 1;
    }
    // Has to precede the element loop, which runs to the raw image's element count and would pass
    // the end of a smaller read-back.
    if (std::memcmp(rdims, dims, sizeof(dims)) != 0) {
        std::printf("ERROR: read-back extents %u %u %u %u %u differ from the raw extents %u %u %u %u %u\n",
                    rdims[0], rdims[1], rdims[2], rdims[3], rdims[4], dims[0], dims[1], dims[2],
                    dims[3], dims[4]);
        std::free(back);
        std::free(raw);
        return 1;
    }
    for (uint64_t i = 0; i < numElements; i++) {
        if (back[i] != raw[i]) {
            std::printf("ERROR!!!: images are different\n");
            std::free(back);
            std::free(raw);
            return 1;
        }
    }
    std::printf("Reading completed successfully in %ld ms\n", readMs);
    std::free(back);
    std::free(raw);
    // Still 1 when a write or the header read failed earlier, even though the image itself
    // matched.
    return status;
}

}  // namespace

// The plane buffers and their vector throw when memory runs out, unlike calloc, so such failures
// are turned into an exit status here.
int main(int argc, char** argv)
{
    return tarvane::runReportingErrors([&] { return roundTrip(argc, argv); });
}
