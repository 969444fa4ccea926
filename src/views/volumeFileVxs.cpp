// vxs volumes through the block image library: plane ranges and boxes read as regions, writes
// compressed by the parallel block writer one row of blocks at a time.
#include "backend/error.h"
#include "views/volumeFileFormats.h"
#include "vxs_imageIO.h"

#include <algorithm>
#include <cstring>

namespace tarvane {

// Adapts the vxs_imageIO library to the program's volume reader and writer formats. Reader and
// writer each own an io object together with a collector hooked into its failureLines callback, so
// messages the library gives during a call end up in the exception thrown for a non-zero status.
// Reading turns half-open boxes into the library's inclusive regions. Writing is staged: the
// caller fills the memory from planeRoom, reports it with storePlanes, which hands complete rows
// of blocks to the library, and calls finish last.
vxsFailureLines::vxsFailureLines(vxs_imageIO& io)
{
    // Every block of a damaged file may give the same line: each is kept once.
    io.failureLines = [kept = kept_](const std::string& line) {
        // Stripped before the comparison, so "ERROR: bad block" and "bad block" count as the same
        // reason.
        const std::string reason = line.rfind("ERROR: ", 0) == 0 ? line.substr(7) : line;
        // Held over both the search and the insertion; otherwise two threads giving the same line
        // could both add it.
        std::lock_guard<std::mutex> lock(kept->mutex);
        if (std::find(kept->lines.begin(), kept->lines.end(), reason) == kept->lines.end())
            kept->lines.push_back(reason);
    };
}

// Joins the kept lines with "; " and falls back to otherwise when there are none. Nothing is
// cleared, so a later call gives earlier lines again.
std::string vxsFailureLines::reasons(const std::string& otherwise) const
{
    std::lock_guard<std::mutex> lock(kept_->mutex);
    std::string text;
    for (const std::string& line : kept_->lines)
        text += (text.empty() ? "" : "; ") + line;
    return text.empty() ? otherwise : text;
}

namespace {

class vxsReader : public volumeReader::format {
public:
    explicit vxsReader(const std::string& path) : format(path), io_(path)
    {
        if (io_.header.readHeader(path, io_.failureLines) > 0)
            throwReadFailure(path, "its vxs header is unreadable: " + failures_.reasons("no reason given"));
        const vxs_image_header& h = io_.header;
        if (h.dims[3] != 1 || h.dims[4] != 1)
            throwReadFailure(path, "it holds " + std::to_string(h.dims[3]) + " channels and " +
                                       std::to_string(h.dims[4]) +
                                       " time points; only single 3D volumes are read");
        info.format = volumeFormat::vxs;
        // The enum value serves directly as the header's type code, here and in vxsWriter, so
        // renumbering elementType would change how files are read.
        info.type = static_cast<elementType>(h.dataType);
        // The length is bounded by the field because text that fills it has no terminating zero.
        info.metadata.assign(h.metadata, ::strnlen(h.metadata, sizeof(h.metadata)));
        for (int d = 0; d < 3; ++d) {
            info.dims[d] = h.dims[d];
            info.voxelSize[d] = h.voxelSize[d];
        }
        // The header stores 1 where no voxel size was given.
        info.voxelSizeStated = !(h.voxelSize[0] == 1.0f && h.voxelSize[1] == 1.0f && h.voxelSize[2] == 1.0f);
    }

    std::uint32_t preferredPlaneCount() const override { return io_.header.blockSize[2]; }

    void readStoredPlanes(std::uint32_t z0, std::uint32_t z1, unsigned char* out) override
    {
        const std::uint32_t lower[3] = {0, 0, z0}, upper[3] = {info.dims[0], info.dims[1], z1};
        readStoredRegion(lower, upper, out);
    }

    // upper is exclusive while the region's bounds are inclusive: planes 8 to 16 become bounds 8
    // and 15. The box must hold at least one voxel along each axis, since an upper of 0 would wrap
    // around.
    void readStoredRegion(const std::uint32_t lower[3], const std::uint32_t upper[3], unsigned char* out) override
    {
        vxs_ROI roi;
        roi.setFullImage(io_.header.dims);
        for (int d = 0; d < 3; ++d) {
            roi.lowerBound[d] = lower[d];
            roi.upperBound[d] = upper[d] - 1;
        }
        if (const int status = io_.readImage(out, roi, -1); status != 0)
            throwReadFailure(path, failures_.reasons("the vxs reader failed with status " + std::to_string(status)));
    }

private:
    vxs_imageIO io_;
    // Must stay declared after io_, whose failureLines member its constructor assigns.
    vxsFailureLines failures_{io_};
};

class vxsWriter : public volumeWriter::format {
public:
    vxsWriter(const std::string& path, const volumeInfo& layout, volumeCompression compression,
              const std::optional<linearScaling>& scaling)
        : io_(path), planeBytes_(layout.planeElements() * bytesPerElement(layout.type))
    {
        const std::string text = scaling ? scaling->text() : layout.metadata;
        char metadata[sizeof(io_.header.metadata)] = {};
        // A text of exactly the field's size is refused too, as the last byte is kept for the
        // terminating zero.
        if (text.size() >= sizeof(metadata))
            throwWriteFailure(path, "its metadata text is longer than " + std::to_string(sizeof(metadata) - 1) +
                                        " bytes");
        text.copy(metadata, text.size());
        const std::uint32_t dims[5] = {layout.dims[0], layout.dims[1], layout.dims[2], 1, 1};
        const float voxelSize[5] = {layout.voxelSize[0], layout.voxelSize[1], layout.voxelSize[2], 1.0f, 1.0f};
        io_.header.setFields(dims, static_cast<std::int32_t>(layout.type), voxelSize, nullptr,
                             compressionCode(compression), metadata, 2);
        check(io_.beginImageRows(-1));
    }

    // Returns the place just behind the pending planes without counting the new ones; storePlanes
    // does that. The pointer holds until the next call of either method, which may reallocate or
    // shift the planes.
    unsigned char* planeRoom(std::uint32_t count) override
    {
        const std::uint64_t planes = pending_ + count;
        if (planes > capacity_) {
            auto larger = allocateHostArray<unsigned char>(planes * planeBytes_, "planes of a vxs file being written");
            std::memcpy(larger.get(), staged_.get(), pending_ * planeBytes_);
            staged_ = std::move(larger);
            capacity_ = planes;
        }
        return staged_.get() + pending_ * planeBytes_;
    }

    // Compresses every complete row of blocks; the planes of an incomplete one wait for the next call.
    void storePlanes(std::uint32_t count) override
    {
        pending_ += count;
        std::uint64_t done = 0;
        // The row depth is asked for again after each write as it may change, and 0 must end the
        // loop because the second test would then always hold. With rows of 8 planes, two calls of
        // 5 write nothing, then 8, leaving 2 pending.
        for (std::uint32_t n = io_.imageRowPlanes(); n > 0 && pending_ - done >= n; n = io_.imageRowPlanes()) {
            check(io_.writeImageRow(staged_.get() + done * planeBytes_));
            done += n;
        }
        pending_ -= done;
        // With no complete row, done is 0 and source and destination coincide, which memmove
        // allows and memcpy does not.
        std::memmove(staged_.get(), staged_.get() + done * planeBytes_, pending_ * planeBytes_);
    }

    // Does not look at pending_, so the planes must have gone through storePlanes before.
    void finish() override { check(io_.finishImageRows()); }

private:
    static std::int32_t compressionCode(volumeCompression compression)
    {
        switch (compression) {
        case volumeCompression::none: return 0;
        case volumeCompression::bzip2: return 1;
        case volumeCompression::zlib: return 2;
        }
        // Reached for a value no case names, which gets the same code as bzip2.
        return 1;
    }

    void check(int status) const
    {
        if (status != 0)
            throwWriteFailure(io_.filename,
                              failures_.reasons("the vxs writer failed with status " + std::to_string(status)));
    }

    vxs_imageIO io_;
    vxsFailureLines failures_{io_};
    const std::uint64_t planeBytes_;
    std::unique_ptr<unsigned char[]> staged_;
    std::uint64_t capacity_ = 0;  // planes staged_ holds
    std::uint64_t pending_ = 0;   // planes given but not yet compressed
};

}  // namespace

std::unique_ptr<volumeReader::format> openVxsReader(const std::string& path)
{
    return std::make_unique<vxsReader>(path);
}

// The constructor already begins the image rows, so a failure to start writing is thrown from
// here.
std::unique_ptr<volumeWriter::format> createVxsWriter(const std::string& path, const volumeInfo& layout,
                                                      volumeCompression compression,
                                                      const std::optional<linearScaling>& scaling)
{
    return std::make_unique<vxsWriter>(path, layout, compression, scaling);
}

}  // namespace tarvane
