// The view container's file side: whole files and regions in, debug volumes out, region copies
// out of in-memory volumes.
#include "views/multiviewImage.h"

#include <cstring>
#include <iostream>

#include "backend/error.h"
#include "views/readAsFloat.h"
#include "views/resultOutput.h"
#include "vxs_imageIO.h"

namespace {

// Extents of a region along the five dimensions.
struct regionShape {
    std::uint64_t numElements = 1;
    std::uint32_t extent[5];

    // Channels or time points beyond the first: more than the three extents a view records.
    bool beyondThreeDimensions() const { return extent[3] > 1 || extent[4] > 1; }
};

regionShape shapeOf(const vxs_ROI& roi)
{
    regionShape s;
    for (int d = 0; d < 5; ++d) {
        s.extent[d] = roi.upperBound[d] - roi.lowerBound[d] + 1;
        s.numElements *= s.extent[d];
    }
    return s;
}

}  // namespace

template <class imgType>
void multiviewImage<imgType>::setDimsFromRegion(std::size_t i, const vxs_ROI& roi)
{
    // Always three extents, also those of 1: an extent of 1 is a thin volume, not a missing
    // dimension, and the extents must multiply to the number of elements the array holds.
    const regionShape shape = shapeOf(roi);
    viewDims& record = views[i].dims;
    for (int d = 0; d < 3; ++d)
        record.dims[d] = shape.extent[d];
    record.ndims = 3;
}

template <class imgType>
int multiviewImage<imgType>::readImage(const std::string& filename, int i)
{
    vxs_imageIO io(filename);
    const int status = io.header.readHeader(filename);
    if (status > 0)
        return status;
    vxs_ROI roi;
    roi.setFullImage(io.header.dims);
    return readROI(filename, i, roi);
}

template <class imgType>
int multiviewImage<imgType>::readROI(const std::string& filename, int i, const vxs_ROI& roi)
{
    vxs_imageIO io(filename);
    int status = io.header.readHeader(filename);
    if (status > 0)
        return status;

    if (io.header.bytesPerElement() > sizeof(imgType)) {
        std::cout << "ERROR: multiviewImage<imgType>::readImage: class type does not match image type" << std::endl;
        return 10;
    }
    if (!readableAsFloat(io.header)) {
        std::cout << "ERROR: multiviewImage<imgType>::readROI: code not ready for this type of conversion " << std::endl;
        return 20;
    }
    // Checked before the region's extents size an allocation.
    if (!roi.isInside(io.header.dims)) {
        std::cout << "ERROR: multiviewImage<imgType>::readROI: region lies outside the image in file " << filename
                  << std::endl;
        return VXS_ERROR_ARGUMENT;
    }
    const regionShape shape = shapeOf(roi);
    if (shape.beyondThreeDimensions()) {
        std::cout << "ERROR: multiviewImage<imgType>::readROI: file " << filename
                  << " holds more than three dimensions, which a view cannot store" << std::endl;
        return multiviewImageTooManyDimensions;
    }
    // Refuse before reading: the region would be read only to be thrown away.
    if (i >= 0 && static_cast<std::size_t>(i) >= views.size()) {
        std::cout << "ERROR: multiviewImage<imgType>::readImage: trying to place image in a view that does not exist" << std::endl;
        return 12;
    }

    std::unique_ptr<imgType[]> array = newHostArray(placeIndex(i), shape.numElements);
    status = readRegionAsFloat(io, roi, array.get());
    if (status > 0)
        return status;
    setDimsFromRegion(static_cast<std::size_t>(placeView(std::move(array), i)), roi);
    return status;
}

template <class imgType>
void multiviewImage<imgType>::copyROI(const imgType* data, const viewDims& srcDims, int srcNdims, int i,
                                      const vxs_ROI& roi)
{
    if (srcNdims != 3)
        throw tarvane::error(3, "ERROR: TODO:multiviewImage<imgType>::copyROI: code is only ready for 3 dimensions");
    const regionShape shape = shapeOf(roi);
    if (shape.beyondThreeDimensions())
        throw tarvane::error(3, "ERROR: multiviewImage<imgType>::copyROI: region has more than three dimensions, "
                                "which a view cannot store");
    if (i >= 0 && static_cast<std::size_t>(i) >= views.size())
        throw tarvane::error(
            3, "ERROR: multiviewImage<imgType>::copyROI: trying to place image in a view that does not exist");

    std::unique_ptr<imgType[]> array = newHostArray(placeIndex(i), shape.numElements);
    const std::uint64_t rowLength = shape.extent[0];
    imgType* next = array.get();
    for (std::uint64_t z = roi.lowerBound[2]; z <= roi.upperBound[2]; ++z) {
        for (std::uint64_t y = roi.lowerBound[1]; y <= roi.upperBound[1]; ++y) {
            const std::uint64_t from =
                static_cast<std::uint64_t>(srcDims.dims[0]) * (z * static_cast<std::uint64_t>(srcDims.dims[1]) + y) +
                roi.lowerBound[0];
            std::memcpy(next, data + from, rowLength * sizeof(imgType));
            next += rowLength;
        }
    }
    setDimsFromRegion(static_cast<std::size_t>(placeView(std::move(array), i)), roi);
}

namespace {

// Extents of a view as a file header holds them: those in use, 1 for the others.
void headerExtents(const viewDims& record, std::uint32_t dims3[3])
{
    for (int d = 0; d < 3; ++d)
        dims3[d] = d < record.ndims ? static_cast<std::uint32_t>(record.dims[d]) : 1;
}

}  // namespace

template <class imgType>
int multiviewImage<imgType>::writeViewUINT16(const std::string& filename, std::size_t i, float scale) const
{
    if (host(i) == nullptr)
        return 0;
    std::uint32_t dims3[3];
    headerExtents(views[i].dims, dims3);
    return writeVolumeUINT16(filename, host(i), dims3, scale, uint16Range::fullFloat);
}

template <class imgType>
int multiviewImage<imgType>::writeViewFloat32(const std::string& filename, std::size_t i) const
{
    if (host(i) == nullptr)
        return 0;
    std::uint32_t dims3[3];
    headerExtents(views[i].dims, dims3);
    return writeVolumeFloat32(filename, host(i), dims3);
}

int getImageDimensionsFromHeader(const std::string& filename, std::int64_t dims3[3])
{
    vxs_imageIO io(filename);
    const int status = io.header.readHeader(filename);
    if (status > 0)
        return status;
    for (int d = 0; d < 3; ++d)
        dims3[d] = static_cast<std::int64_t>(io.header.dims[d]);
    return 0;
}

template int multiviewImage<float>::readImage(const std::string&, int);
template int multiviewImage<float>::readROI(const std::string&, int, const vxs_ROI&);
template void multiviewImage<float>::copyROI(const float*, const viewDims&, int, int, const vxs_ROI&);
template void multiviewImage<float>::setDimsFromRegion(std::size_t, const vxs_ROI&);
template int multiviewImage<float>::writeViewUINT16(const std::string&, std::size_t, float) const;
template int multiviewImage<float>::writeViewFloat32(const std::string&, std::size_t) const;
