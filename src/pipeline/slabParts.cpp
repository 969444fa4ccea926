#include "pipeline/slabParts.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstring>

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

std::string fileIdentity(const std::string& path)
{
    struct stat st {};
    // A dataset of an HDF5 file ("<file>#<dataset>", volumeFile.h) is as new as its file.
    const std::size_t hash = path.rfind('#');
    if (::stat(path.c_str(), &st) != 0 &&
        (hash == std::string::npos || ::stat(path.substr(0, hash).c_str(), &st) != 0))
        return path + " (missing)";
    return formatText("%s %lld %lld.%09ld", path.c_str(), static_cast<long long>(st.st_size),
                      static_cast<long long>(st.st_mtim.tv_sec), static_cast<long>(st.st_mtim.tv_nsec));
}

std::string settingsFingerprint(const std::string& text)
{
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return formatText("%016" PRIx64, h);
}

bool isCompletePart(const partDescription& description)
{
    struct stat st {};
    vxs_image_header header;
    if (::stat(description.path.c_str(), &st) != 0 || header.readHeader(description.path) != 0)
        return false;
    if (header.dataType != static_cast<std::int32_t>(tarvane::elementType::float32) || header.dims[3] != 1 ||
        header.dims[4] != 1 || header.blockOffsets.empty() ||
        header.firstBlockByte() + header.blockOffsets.back() != static_cast<std::uint64_t>(st.st_size))
        return false;
    for (int d = 0; d < 3; ++d)
        if (header.dims[d] != description.dims[d])
            return false;
    return std::string(header.metadata, ::strnlen(header.metadata, sizeof(header.metadata))) == description.metadata;
}

void writePart(const partDescription& description, const float* planes)
{
    tarvane::volumeInfo layout;
    layout.format = tarvane::volumeFormat::vxs;
    layout.type = tarvane::elementType::float32;
    for (int d = 0; d < 3; ++d)
        layout.dims[d] = description.dims[d];
    layout.metadata = description.metadata;
    tarvane::volumeWriter writer(description.path, layout, tarvane::volumeCompression::none);
    writer.writePlanes(planes, layout.dims[2]);
    writer.finish();
}
