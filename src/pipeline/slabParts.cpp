/*
 * Names, writes and checks the part files that let a stopped run resume. writePart appends a
 * checksum of the values to the description's metadata; isIntactPart splits that suffix off, has
 * isCompletePart judge the header and file size, then rereads the values and compares hashes.
 * isCompletePart wants the metadata to match exactly, so it refuses a file from writePart unless
 * given the text with its suffix.
 */
#include "pipeline/slabParts.h"

#include <sys/stat.h>

#include <cinttypes>
#include <algorithm>
#include <cstring>
#include <vector>

#include "backend/error.h"
#include "plan/runPlan.h"
#include "views/formatText.h"
#include "views/volumeFile.h"
#include "vxs_image_header.h"

std::string partFolderOf(const std::string& resultPath)
{
    return resultPath + ".parts";
}

std::string weightsPartPath(const std::string& folder, int view)
{
    return formatText("%s/weights_view%d.vxs", folder.c_str(), view);
}

std::string slabPartPath(const std::string& folder, int slab)
{
    return formatText("%s/slab_%d.vxs", folder.c_str(), slab);
}

bool isCompletePart(const partDescription& description)
{
    struct stat st {};
    vxs_image_header header;
    if (::stat(description.path.c_str(), &st) != 0 || header.readHeader(description.path) != 0)
        return false;
    // The last block must end on the file's last byte, so a file cut short or grown is refused.
    // The empty test comes first because back() needs an entry.
    if (header.dataType != static_cast<std::int32_t>(tarvane::elementType::float32) || header.dims[3] != 1 ||
        header.dims[4] != 1 || header.blockOffsets.empty() ||
        header.firstBlockByte() + header.blockOffsets.back() != static_cast<std::uint64_t>(st.st_size))
        return false;
    for (int d = 0; d < 3; ++d)
        if (header.dims[d] != description.dims[d])
            return false;
    return std::string(header.metadata, ::strnlen(header.metadata, sizeof(header.metadata))) == description.metadata;
}

namespace {

// Metadata of a part written with the checksum of its values.
std::string metadataWithChecksum(const std::string& metadata, std::uint64_t checksum)
{
    return metadata + formatText(", values %016" PRIx64, checksum);
}

}  // namespace

bool isIntactPart(const partDescription& description)
{
    std::string metadata;
    {
        struct stat st {};
        vxs_image_header header;
        if (::stat(description.path.c_str(), &st) != 0 || header.readHeader(description.path) != 0)
            return false;
        metadata.assign(header.metadata, ::strnlen(header.metadata, sizeof(header.metadata)));
    }
    // The last marker is the one writePart added, even if the description's own text holds the
    // same words.
    const std::size_t at = metadata.rfind(", values ");
    if (at == std::string::npos)
        return false;
    // With the text just read, suffix included, the metadata comparison passes and the type,
    // extents and size decide.
    partDescription asWritten = description;
    asWritten.metadata = metadata;
    if (metadata.substr(0, at) != description.metadata || !isCompletePart(asWritten))
        return false;
    try {
        tarvane::volumeReader reader(description.path);
        const std::uint64_t plane = std::uint64_t(description.dims[0]) * description.dims[1];
        // A few planes at a time: parts are slabs of the whole frame.
        const std::uint32_t step = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (16u << 20) / (4 * plane + 1)));
        std::vector<float> planes;
        std::uint64_t checksum = fnv1a(nullptr, 0);
        for (std::uint32_t z = 0; z < description.dims[2]; z += step) {
            const std::uint32_t end = std::min(description.dims[2], z + step);
            planes.resize(plane * (end - z));
            reader.readPlanes(z, end, planes.data());
            // FNV-1a takes bytes in sequence, so carrying the hash from read to read gives what
            // writePart got in one go.
            checksum = fnv1a(planes.data(), planes.size() * sizeof(float), checksum);
        }
        return metadata == metadataWithChecksum(description.metadata, checksum);
    } catch (const tarvane::error&) {
        return false;  // unreadable: computed again
    }
}

void writePart(const partDescription& description, const float* planes)
{
    tarvane::volumeInfo layout;
    layout.format = tarvane::volumeFormat::vxs;
    layout.type = tarvane::elementType::float32;
    for (int d = 0; d < 3; ++d)
        layout.dims[d] = description.dims[d];
    // Widened before multiplying: 4096 x 4096 x 256 is 2^32, which would wrap to 0 in 32 bits.
    const std::uint64_t values = std::uint64_t(description.dims[0]) * description.dims[1] * description.dims[2];
    layout.metadata = metadataWithChecksum(description.metadata, fnv1a(planes, values * sizeof(float)));
    tarvane::volumeWriter writer(description.path, layout, tarvane::volumeCompression::none);
    writer.writePlanes(planes, layout.dims[2]);
    writer.finish();
}
