/*
 * Joins the block data of several 3D vxs files into one 5D file without decoding a block. Each
 * part's header is first read and checked against the first part's. From those headers a new one
 * with a combined offset table is built, and only then is the output opened and the block bytes
 * copied, part by part in the same order. The single-part check runs the same header test ahead of
 * time. The output takes its name only at the final commit.
 */
#include "views/seriesVolume.h"

#include "views/volumeFileFormats.h"
#include "vxs_atomic_file.h"
#include "vxs_image_header.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace tarvane {
namespace {

bool sameLayout(const vxs_image_header& a, const vxs_image_header& b)
{
    // The metadata comparison stops at the terminating null, so leftover bytes behind the text do
    // not make two headers differ.
    return std::memcmp(a.dims, b.dims, sizeof a.dims) == 0 && std::memcmp(a.voxelSize, b.voxelSize, sizeof a.voxelSize) == 0 &&
           a.dataType == b.dataType && a.compressionType == b.compressionType &&
           std::memcmp(a.blockSize, b.blockSize, sizeof a.blockSize) == 0 &&
           std::strncmp(a.metadata, b.metadata, sizeof a.metadata) == 0;
}

struct fileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

vxs_image_header joinableHeader(const std::string& part, const vxs_image_header* first, const std::string& firstName)
{
    vxs_image_header h;
    if (h.readHeader(part) != 0)
        throwReadFailure(part, "not a vxs file");
    // Without a first header only the test for one channel and one time point applies, which is
    // how the first part itself is admitted.
    if (h.dims[3] != 1 || h.dims[4] != 1 || (first && !sameLayout(h, *first)))
        throwReadFailure(part, "its extents, element type or blocks differ from those of " + firstName +
                                   " (the time points' or channels' views differ)");
    return h;
}

}  // namespace

void requireJoinableParts(const std::string& part, const std::string& first)
{
    const vxs_image_header h = joinableHeader(first, nullptr, first);
    joinableHeader(part, &h, first);
}

void joinSeriesVolume(const std::vector<std::string>& parts, std::uint32_t channels, std::uint32_t timepoints,
                      const std::string& path)
{
    if (parts.empty() || parts.size() != std::size_t(channels) * timepoints)
        throwWriteFailure(path, "it needs one part per time point and channel");
    std::vector<vxs_image_header> headers;
    for (const std::string& part : parts)
        headers.push_back(joinableHeader(part, headers.empty() ? nullptr : &headers[0], parts[0]));

    vxs_image_header joined = headers[0];
    joined.dims[3] = channels;
    joined.dims[4] = timepoints;
    joined.blockSize[3] = joined.blockSize[4] = 1;
    const std::uint64_t perPart = headers[0].numberOfBlocks();
    joined.resizeBlockOffsets(perPart * parts.size());
    std::uint64_t end = 0;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        // Offsets are block ends counted from a part's first block byte, so each part's are
        // shifted by the bytes of the parts before it: ends 10, 25 and 7, 30 join as 10, 25, 32,
        // 55.
        for (std::uint64_t b = 0; b < perPart; ++b)
            joined.blockOffsets[k * perPart + b] = end + headers[k].blockOffsets[b];
        end += headers[k].blockOffsets[perPart - 1];
    }

    vxs_atomicFile out;
    if (!out.open(path))
        throwWriteFailure(path, std::strerror(errno));
    if (joined.writeHeader(out.file()) != 0)
        throwWriteFailure(path, std::strerror(errno));
    std::vector<char> buffer(std::size_t(8) << 20);
    for (std::size_t k = 0; k < parts.size(); ++k) {
        const std::unique_ptr<FILE, fileCloser> in(std::fopen(parts[k].c_str(), "rb"));
        if (!in || std::fseek(in.get(), static_cast<long>(headers[k].firstBlockByte()), SEEK_SET) != 0)
            throwReadFailure(parts[k], std::strerror(errno));
        // The last block's end is the number of block bytes in the part.
        for (std::uint64_t left = headers[k].blockOffsets[perPart - 1]; left > 0;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
            if (std::fread(buffer.data(), 1, n, in.get()) != n)
                throwReadFailure(parts[k], "it ends before its blocks do");
            if (std::fwrite(buffer.data(), 1, n, out.file()) != n)
                throwWriteFailure(path, std::strerror(errno));
            left -= n;
        }
    }
    if (!out.commit())
        throwWriteFailure(path, std::strerror(errno));
}

}  // namespace tarvane
