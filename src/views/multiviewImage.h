// Container of a set of numbered volumes (views, PSFs, weights, estimates): per view one record
// with its extents, its host array and its device array on the calling thread's current device.
//
// Volumes are x fastest: element (x, y, z) at x + dims[0] * (y + dims[1] * z). Every size is a
// number of elements. The container owns both arrays of every view and releases them itself: host
// arrays on the host, device arrays through the GPU runtime layer. Host arrays that cannot be had
// throw tarvane::error with status::notEnoughMemory; other refusals throw tarvane::error too.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/deviceArray.h"
#include "vxs_ROI.h"

namespace tarvane {
class volumeReader;
}

// Extents of one volume: the first ndims entries of dims are in use. Volumes read from files or
// copied from regions always record all three extents (ndims 3), extents of 1 included.
struct viewDims {
    std::int64_t dims[3] = {0, 0, 0};
    std::int32_t ndims = 0;
};


template <class imgType>
class multiviewImage {
public:
    // kind names the volumes in messages: "<kind> <i>".
    explicit multiviewImage(std::string kind = "volume") : kind(std::move(kind)) {}
    multiviewImage(const multiviewImage&) = delete;
    multiviewImage& operator=(const multiviewImage&) = delete;

    std::size_t size() const { return views.size(); }
    // n views: views past n are released, new ones have no arrays and no extents.
    void resize(std::size_t n);
    // Releases every view; the container is empty afterwards.
    void clear();

    // Arrays of view i; null when it has none or does not exist.
    imgType* host(std::size_t i) const { return i < views.size() ? views[i].host.get() : nullptr; }
    imgType* device(std::size_t i) const
    {
        if (i >= views.size())
            return nullptr;
        return views[i].deviceIsHost ? views[i].host.get() : views[i].device.data();
    }
    // Extents of view i (i < size()).
    const viewDims& dims(std::size_t i) const { return views[i].dims; }

    // Sizes in elements; the old array of the view is released first. Nothing for a missing view.
    void allocateHost(std::size_t i, std::uint64_t numElements);
    void allocateDevice(std::size_t i, std::uint64_t numElements);
    void deallocateHost(std::size_t i);
    void deallocateDevice(std::size_t i);
    // Copies between the two arrays of view i; nothing when its device array is its host array.
    void copyHostToDevice(std::size_t i);
    void copyDeviceToHost(std::size_t i);

    // On the host backend, where device arrays are host memory: the device array of view i becomes
    // its host array, whichever host array it holds from now on, without a copy and without memory
    // of its own (the previous device array is released). allocateDevice or deallocateDevice ends
    // it. Nothing for a missing view.
    void useHostAsDevice(std::size_t i);
    // The host array and extents of view `from` of `donor` become those of view i, without a copy;
    // the donor's view keeps its extents and no host array. Nothing for a missing view.
    void takeHost(std::size_t i, multiviewImage& donor, std::size_t from);

    // Product of the extents in use; 0 for a missing view or one without extents.
    std::uint64_t numElements(std::size_t i) const;
    std::uint64_t numBytes(std::size_t i) const { return sizeof(imgType) * numElements(i); }

    void setDims(std::size_t i, const viewDims& record);
    // A copy of data (dims3 extents, three dimensions) as view i; nothing for a missing view.
    void setImage(std::size_t i, const imgType* data, const std::int64_t dims3[3]);

    // Pads view i with zeros up to newDims (one extent per used dimension). On refusal (see
    // padArrayWithZeros) the view keeps its array and extents.
    void padView(std::size_t i, const std::uint32_t* newDims);

    // A vxs or TIFF file (told apart by content; every element type converted to float by value),
    // whole or a region of it; only what the region touches is read. A negative index appends a new
    // view; a non-negative one replaces view i. A file the reader refuses throws tarvane::error
    // (status::unusableInput); the container is then unchanged. Several files: their mean
    // (volumeReader).
    void readImage(const std::vector<std::string>& files, int i);
    void readROI(const std::string& filename, int i, const vxs_ROI& roi);
    // Refusals (a source of other than three dimensions, a region of more, a missing view) throw
    // tarvane::error with status 3.
    void copyROI(const imgType* data, const viewDims& srcDims, int srcNdims, int i, const vxs_ROI& roi);

    // Replaces view i by its warp into outDims (Catmull-Rom or trilinear, see affineTransform.h).
    // A refused warp throws and leaves the view unchanged. A view larger than outDims along some
    // axis is refused, or with cropToFrame cropped to the frame.
    void applyAffineTransformation(std::size_t i, const std::int64_t outDims[3], const float A[16], int interpMode,
                                   bool cropToFrame = false);

    // Debug output of one view; nothing is written when view i has no host array.
    void writeViewUINT16(const std::string& filename, std::size_t i, float scale) const;
    void writeViewFloat32(const std::string& filename, std::size_t i) const;

private:
    struct view {
        viewDims dims;
        std::unique_ptr<imgType[]> host;
        gpu::deviceArray<imgType> device;
        bool deviceIsHost = false;  // see useHostAsDevice
    };
    std::vector<view> views;
    std::string kind;

    void readROI(tarvane::volumeReader& reader, int i, const vxs_ROI& roi);
    // A host array of n elements for view i, refused as not enough memory when it cannot be had.
    std::unique_ptr<imgType[]> newHostArray(std::size_t i, std::uint64_t n) const;
    // Index a view placed at i gets: i itself, or the next one for an append (i < 0).
    std::size_t placeIndex(int i) const { return i < 0 ? views.size() : static_cast<std::size_t>(i); }
    // Stores a freshly made array as view i (appending when i < 0); returns the view index or -1
    // when view i does not exist (the array is then released).
    long long placeView(std::unique_ptr<imgType[]> array, int i);
    // Records the region's x, y and z extents as the extents of view i.
    void setDimsFromRegion(std::size_t i, const vxs_ROI& roi);
};

// New zero-filled array of extents newDims with src at the origin corner. A new extent smaller than
// the old one, and ndims other than 3, throw tarvane::error with status::refusedData; an array
// that cannot be had throws with status::notEnoughMemory.
std::unique_ptr<float[]> padArrayWithZeros(const float* src, const std::uint32_t* oldDims, const std::uint32_t* newDims,
                                           int ndims);

// Reads only the headers of vxs or TIFF files (several: a mean, volumeReader) and returns their x,
// y, z extents in dims3; a file the reader refuses throws tarvane::error (status::unusableInput).
void getImageDimensionsFromHeader(const std::vector<std::string>& files, std::int64_t dims3[3]);

extern template class multiviewImage<float>;
