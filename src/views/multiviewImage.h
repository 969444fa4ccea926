// Container of a set of numbered volumes (views, PSFs, weights, estimates): per view an extents
// record, a host array and a device array on the calling thread's current device.
//
// Volumes are x fastest: element (x, y, z) at x + dims[0] * (y + dims[1] * z). The container owns
// both arrays of every view; host arrays come from array new, device arrays from the GPU runtime
// layer. Operations return an int status, 0 for success and a positive code for failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vxs_ROI.h"

// Extents of one volume: the first ndims entries of dims are in use. Entries past ndims are kept at
// 1 by the readers, so a plane or a row is still a well-formed volume.
struct viewDims {
    std::int64_t dims[3] = {0, 0, 0};
    std::int32_t ndims = 0;
};

// Returned when a region or file has more than three leading extents above 1: such volumes do not
// fit a viewDims record.
constexpr int multiviewImageTooManyDimensions = 13;
// Returned by padView when the new extents are smaller than the current ones.
constexpr int multiviewImagePadRefused = 14;

template <class imgType>
class multiviewImage {
public:
    std::vector<viewDims> dimsVec;
    std::vector<imgType*> hostVec;
    std::vector<imgType*> deviceVec;

    multiviewImage() = default;
    ~multiviewImage();
    multiviewImage(const multiviewImage&) = delete;
    multiviewImage& operator=(const multiviewImage&) = delete;

    void allocateHost(std::size_t i, std::uint64_t numElements);
    void allocateDevice(std::size_t i, std::uint64_t numBytes);
    void deallocateHost(std::size_t i);
    void deallocateDevice(std::size_t i);
    void copyHostToDevice(std::size_t i);
    void copyDeviceToHost(std::size_t i);
    void clear();

    std::uint64_t numElements(std::size_t i) const;
    std::uint64_t numBytes(std::size_t i) const { return sizeof(imgType) * numElements(i); }

    void setDims(std::size_t i, const viewDims& record);
    void setImage(std::size_t i, const imgType* data, const std::int64_t dims3[3]);

    // Pads view i with zeros up to newDims (one extent per used dimension). On refusal the view
    // keeps its array and extents and multiviewImagePadRefused is returned.
    int padView(std::size_t i, const std::uint32_t* newDims);

    // A negative index appends a new view; a non-negative one replaces view i.
    int readImage(const std::string& filename, int i);
    int readROI(const std::string& filename, int i, const vxs_ROI& roi);
    void copyROI(const imgType* data, const viewDims& srcDims, int srcNdims, int i, const vxs_ROI& roi);

    // Replaces view i by its warp into outDims (Catmull-Rom or trilinear, see affineTransform.h).
    // On a refused warp the view is left unchanged and the warp's code is returned.
    int applyAffineTransformation(std::size_t i, const std::int64_t outDims[3], const float A[16], int interpMode);

    // Debug output of one view; 0 also when view i has no host array (nothing is written).
    int writeViewUINT16(const std::string& filename, std::size_t i, float scale) const;
    int writeViewFloat32(const std::string& filename, std::size_t i) const;

private:
    // Stores a freshly made array as view i (appending when i < 0); returns the view index or -1
    // when view i does not exist (the array is then released).
    long long placeView(imgType* array, int i);
};

// New zero-filled array of extents newDims with src at the origin corner; null when a new extent
// is smaller than the old one. The caller owns the result; src is not released.
template <class imgType>
imgType* padArrayWithZeros(const imgType* src, const std::uint32_t* oldDims, const std::uint32_t* newDims, int ndims);
template <class imgType>
imgType* padArrayWithZeros(const imgType* src, const std::int64_t* oldDims, const std::int64_t* newDims, int ndims);

// Reads only the header of a vxs file and returns its x, y, z extents in dims3.
int getImageDimensionsFromHeader(const std::string& filename, std::int64_t dims3[3]);

extern template class multiviewImage<float>;
