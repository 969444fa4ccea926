// vxs volumes through the block image library: plane ranges read as regions, writes staged in a
// memory-mapped scratch file and compressed by the parallel block writer.
#include "backend/error.h"
#include "views/volumeFileFormats.h"
#include "vxs_imageIO.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvane {

namespace {

class vxsReader : public volumeReader::format {
public:
    explicit vxsReader(const std::string& path) : format(path), io_(path)
    {
        if (io_.header.readHeader(path) > 0)
            throwReadFailure(path, "its vxs header is unreadable");
        const vxs_image_header& h = io_.header;
        if (h.dims[3] != 1 || h.dims[4] != 1)
            throwReadFailure(path, "it holds " + std::to_string(h.dims[3]) + " channels and " +
                                       std::to_string(h.dims[4]) +
                                       " time points; only single 3D volumes are read");
        info.format = volumeFormat::vxs;
        info.type = static_cast<elementType>(h.dataType);
        for (int d = 0; d < 3; ++d) {
            info.dims[d] = h.dims[d];
            info.voxelSize[d] = h.voxelSize[d];
        }
    }

    std::uint32_t preferredPlaneCount() const override { return io_.header.blockSize[2]; }

    void readStoredPlanes(std::uint32_t z0, std::uint32_t z1, unsigned char* out) override
    {
        vxs_ROI roi;
        roi.setFullImage(io_.header.dims);
        roi.lowerBound[2] = z0;
        roi.upperBound[2] = z1 - 1;
        if (const int status = io_.readImage(out, roi, -1); status != 0)
            throwReadFailure(path, "the vxs reader failed with status " + std::to_string(status));
    }

private:
    vxs_imageIO io_;
};

class vxsWriter : public volumeWriter::format {
public:
    vxsWriter(const std::string& path, const volumeInfo& layout, volumeCompression compression,
              const std::optional<linearScaling>& scaling)
        : file_(path), layout_(layout), compression_(compression), metadata_(scaling ? scaling->text() : "")
    {
        bytes_ = layout.planeElements() * layout.dims[2] * bytesPerElement(layout.type);
        // The scratch file only backs the mapping: unlinked at once, it vanishes with the process
        // whatever happens, and its pages reach the disk only under memory pressure.
        const std::string scratch = path + ".scratch-" + std::to_string(::getpid());
        const int fd = ::open(scratch.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            throwWriteFailure(path, "scratch file " + scratch + ": " + std::strerror(errno));
        ::unlink(scratch.c_str());
        void* mapping = MAP_FAILED;
        if (::ftruncate(fd, static_cast<off_t>(bytes_)) == 0)
            mapping = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        const int savedErrno = errno;
        ::close(fd);
        if (mapping == MAP_FAILED)
            throwWriteFailure(path, "scratch file " + scratch + ": " + std::strerror(savedErrno));
        staged_ = static_cast<unsigned char*>(mapping);
    }

    ~vxsWriter() override { ::munmap(staged_, bytes_); }

    unsigned char* planeRoom(std::uint32_t) override
    {
        return staged_ + std::uint64_t(planesStored_) * layout_.planeElements() * bytesPerElement(layout_.type);
    }

    void storePlanes(std::uint32_t count) override { planesStored_ += count; }

    void finish() override
    {
        vxs_imageIO io(file_.temporaryPath());
        const std::uint32_t dims[5] = {layout_.dims[0], layout_.dims[1], layout_.dims[2], 1, 1};
        const float voxelSize[5] = {layout_.voxelSize[0], layout_.voxelSize[1], layout_.voxelSize[2], 1.0f, 1.0f};
        char metadata[sizeof(io.header.metadata)] = {};
        metadata_.copy(metadata, sizeof(metadata) - 1);
        io.header.setFields(dims, static_cast<std::int32_t>(layout_.type), voxelSize, nullptr,
                            compressionCode(compression_), metadata, 2);
        if (const int status = io.writeImage(staged_, -1); status != 0)
            throwWriteFailure(file_.finalPath(), "the vxs writer failed with status " + std::to_string(status));
        file_.commit();
    }

private:
    static std::int32_t compressionCode(volumeCompression compression)
    {
        switch (compression) {
        case volumeCompression::none: return 0;
        case volumeCompression::bzip2: return 1;
        case volumeCompression::zlib: return 2;
        }
        return 1;
    }

    replacementFile file_;
    volumeInfo layout_;
    volumeCompression compression_;
    std::string metadata_;
    std::uint64_t bytes_ = 0;
    unsigned char* staged_ = nullptr;
    std::uint32_t planesStored_ = 0;
};

}  // namespace

std::unique_ptr<volumeReader::format> openVxsReader(const std::string& path)
{
    return std::make_unique<vxsReader>(path);
}

std::unique_ptr<volumeWriter::format> createVxsWriter(const std::string& path, const volumeInfo& layout,
                                                      volumeCompression compression,
                                                      const std::optional<linearScaling>& scaling)
{
    return std::make_unique<vxsWriter>(path, layout, compression, scaling);
}

}  // namespace tarvane
