// The view container's file side: whole files and regions in (vxs or TIFF, every element type
// converted to float by value), debug volumes out, region copies out of in-memory volumes.
#include "views/multiviewImage.h"

#include <algorithm>
#include <cstring>
#include <iostream>

#include "backend/error.h"
#include "views/resultOutput.h"
#include "views/volumeFile.h"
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

namespace {

// Region roi (inside the volume, channel and time 0) of the file into out, x fastest. Whole planes
// are read as planes; a narrower region through the reader's region read, which reads only what the
// region touches.
void readRegion(tarvane::volumeReader& reader, const vxs_ROI& roi, float* out)
{
    const tarvane::volumeInfo& info = reader.info();
    const std::uint32_t lower[3] = {roi.lowerBound[0], roi.lowerBound[1], roi.lowerBound[2]};
    const std::uint32_t upper[3] = {roi.upperBound[0] + 1, roi.upperBound[1] + 1, roi.upperBound[2] + 1};
    if (lower[0] == 0 && upper[0] == info.dims[0] && lower[1] == 0 && upper[1] == info.dims[1]) {
        reader.readPlanes(lower[2], upper[2], out);
        return;
    }
    reader.readRegion(lower, upper, out);
}

}  // namespace

template <class imgType>
void multiviewImage<imgType>::readImage(const std::vector<std::string>& files, int i)
{
    tarvane::volumeReader reader(files);
    vxs_ROI roi;
    const std::uint32_t* dims = reader.info().dims;
    const std::uint32_t dims5[5] = {dims[0], dims[1], dims[2], 1, 1};
    roi.setFullImage(dims5);
    readROI(reader, i, roi);
}

template <class imgType>
void multiviewImage<imgType>::readROI(const std::string& filename, int i, const vxs_ROI& roi)
{
    tarvane::volumeReader reader(filename);
    readROI(reader, i, roi);
}

template <class imgType>
void multiviewImage<imgType>::readROI(tarvane::volumeReader& reader, int i, const vxs_ROI& roi)
{
    static_assert(std::is_same_v<imgType, float>, "volume files are read as float");
    const std::uint32_t* dims = reader.info().dims;
    const std::uint32_t dims5[5] = {dims[0], dims[1], dims[2], 1, 1};
    // Checked before the region's extents size an allocation.
    if (!roi.isInside(dims5))
        tarvane::fail(tarvane::status::unstorable,
                      "ERROR: multiviewImage<imgType>::readROI: region lies outside the image in file ", reader.path());
    // Refuse before reading: the region would be read only to be thrown away.
    if (i >= 0 && static_cast<std::size_t>(i) >= views.size())
        tarvane::fail(tarvane::status::refusedData,
                      "ERROR: multiviewImage<imgType>::readImage: trying to place image in a view that does not exist");
    std::unique_ptr<imgType[]> array = newHostArray(placeIndex(i), shapeOf(roi).numElements);
    readRegion(reader, roi, array.get());
    setDimsFromRegion(static_cast<std::size_t>(placeView(std::move(array), i)), roi);
}

template <class imgType>
void multiviewImage<imgType>::copyROI(const imgType* data, const viewDims& srcDims, int srcNdims, int i,
                                      const vxs_ROI& roi)
{
    if (srcNdims != 3)
        throw tarvane::error(tarvane::status::refusedData, "ERROR: multiviewImage<imgType>::copyROI: code is only ready for 3 dimensions");
    const regionShape shape = shapeOf(roi);
    if (shape.beyondThreeDimensions())
        throw tarvane::error(tarvane::status::refusedData, "ERROR: multiviewImage<imgType>::copyROI: region has more than three dimensions, "
                                "which a view cannot store");
    if (i >= 0 && static_cast<std::size_t>(i) >= views.size())
        throw tarvane::error(
            tarvane::status::refusedData, "ERROR: multiviewImage<imgType>::copyROI: trying to place image in a view that does not exist");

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
void multiviewImage<imgType>::writeViewUINT16(const std::string& filename, std::size_t i, float scale) const
{
    if (host(i) == nullptr)
        return;
    std::uint32_t dims3[3];
    headerExtents(views[i].dims, dims3);
    writeVolumeUINT16(filename, host(i), dims3, scale, uint16Range::fullFloat);
}

template <class imgType>
void multiviewImage<imgType>::writeViewFloat32(const std::string& filename, std::size_t i) const
{
    if (host(i) == nullptr)
        return;
    std::uint32_t dims3[3];
    headerExtents(views[i].dims, dims3);
    writeVolumeFloat32(filename, host(i), dims3);
}

void getImageDimensionsFromHeader(const std::vector<std::string>& files, std::int64_t dims3[3])
{
    const tarvane::volumeInfo info = tarvane::volumeReader(files).info();
    for (int d = 0; d < 3; ++d)
        dims3[d] = static_cast<std::int64_t>(info.dims[d]);
}

template void multiviewImage<float>::readImage(const std::vector<std::string>&, int);
template void multiviewImage<float>::readROI(const std::string&, int, const vxs_ROI&);
template void multiviewImage<float>::readROI(tarvane::volumeReader&, int, const vxs_ROI&);
template void multiviewImage<float>::copyROI(const float*, const viewDims&, int, int, const vxs_ROI&);
template void multiviewImage<float>::setDimsFromRegion(std::size_t, const vxs_ROI&);
template void multiviewImage<float>::writeViewUINT16(const std::string&, std::size_t, float) const;
template void multiviewImage<float>::writeViewFloat32(const std::string&, std::size_t) const;
