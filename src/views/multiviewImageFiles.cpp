// The view container's file side: whole files and regions in, debug volumes out, region copies
// out of in-memory volumes.
#include "views/multiviewImage.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>

#include "backend/gpuRuntime.h"
#include "vxs_imageIO.h"

namespace {

// Extents of a region along the five dimensions and the number of leading extents above 1.
struct regionShape {
    std::uint64_t numElements = 1;
    std::uint32_t extent[5];
    int leading = 0;
};

regionShape shapeOf(const vxs_ROI& roi)
{
    regionShape s;
    bool counting = true;
    for (int d = 0; d < 5; ++d) {
        s.extent[d] = roi.upperBound[d] - roi.lowerBound[d] + 1;
        s.numElements *= s.extent[d];
        if (counting && s.extent[d] > 1)
            ++s.leading;
        else
            counting = false;
    }
    return s;
}

// Records the region's leading extents above 1 as the extents of view `index`.
void setDimsFromRegion(std::vector<viewDims>& dimsVec, std::size_t index, const vxs_ROI& roi)
{
    // After clear() the extents records outlive the slots, so the record may already exist;
    // a caller that sized the vectors apart still gets one.
    if (dimsVec.size() < index + 1)
        dimsVec.resize(index + 1);
    const regionShape shape = shapeOf(roi);
    viewDims& record = dimsVec[index];
    for (int d = 0; d < 3; ++d)
        record.dims[d] = d < shape.leading ? shape.extent[d] : 1;
    record.ndims = shape.leading;
}

}  // namespace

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

    const std::uint64_t b = io.header.bytesPerElement();
    if (b > sizeof(imgType)) {
        std::cout << "ERROR: multiviewImage<imgType>::readImage: class type does not match image type" << std::endl;
        return 10;
    }
    if (b < sizeof(imgType) && io.header.dataType != 0 && io.header.dataType != 1) {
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
    if (shape.leading > 3) {
        std::cout << "ERROR: multiviewImage<imgType>::readROI: file " << filename
                  << " holds more than three dimensions, which a view cannot store" << std::endl;
        return multiviewImageTooManyDimensions;
    }
    // Refuse before reading: the region would be read only to be thrown away.
    if (i >= 0 && static_cast<std::size_t>(i) >= hostVec.size()) {
        std::cout << "ERROR: multiviewImage<imgType>::readImage: trying to place image in a view that does not exist" << std::endl;
        return 12;
    }

    const std::uint64_t n = shape.numElements;
    imgType* array = new imgType[n];
    if (b == sizeof(imgType)) {
        status = io.readImage(array, roi, -1);
        if (status > 0) {
            delete[] array;
            return status;
        }
    } else {
        unsigned char* scratch = new unsigned char[b * n];
        status = io.readImage(scratch, roi, -1);
        if (status > 0) {
            delete[] scratch;
            delete[] array;
            return status;
        }
        if (io.header.dataType == 0) {
            gpu::parallelFor(n, [&](std::uint64_t k) { array[k] = static_cast<imgType>(scratch[k]); });
        } else {
            // Stored little-endian, like every multi-byte value of the format.
            gpu::parallelFor(n, [&](std::uint64_t k) {
                array[k] = static_cast<imgType>(
                    static_cast<std::uint16_t>(scratch[2 * k] | (static_cast<std::uint16_t>(scratch[2 * k + 1]) << 8)));
            });
        }
        delete[] scratch;
    }

    const long long index = placeView(array, i);
    setDimsFromRegion(dimsVec, static_cast<std::size_t>(index), roi);
    return status;
}

template <class imgType>
void multiviewImage<imgType>::copyROI(const imgType* data, const viewDims& srcDims, int srcNdims, int i,
                                      const vxs_ROI& roi)
{
    if (srcNdims != 3) {
        std::cout << "ERROR: TODO:multiviewImage<imgType>::copyROI: code is only ready for 3 dimensions" << std::endl;
        std::exit(3);
    }
    const regionShape shape = shapeOf(roi);
    if (shape.leading > 3) {
        std::cout << "ERROR: multiviewImage<imgType>::copyROI: region has more than three dimensions, which a view "
                     "cannot store"
                  << std::endl;
        std::exit(3);
    }
    if (i >= 0 && static_cast<std::size_t>(i) >= hostVec.size()) {
        std::cout << "ERROR: multiviewImage<imgType>::copyROI: trying to place image in a view that does not exist"
                  << std::endl;
        std::exit(3);
    }

    imgType* array = new imgType[shape.numElements];
    const std::uint64_t rowLength = shape.extent[0];
    imgType* next = array;
    for (std::uint64_t z = roi.lowerBound[2]; z <= roi.upperBound[2]; ++z) {
        for (std::uint64_t y = roi.lowerBound[1]; y <= roi.upperBound[1]; ++y) {
            const std::uint64_t from =
                static_cast<std::uint64_t>(srcDims.dims[0]) * (z * static_cast<std::uint64_t>(srcDims.dims[1]) + y) +
                roi.lowerBound[0];
            std::memcpy(next, data + from, rowLength * sizeof(imgType));
            next += rowLength;
        }
    }

    const long long index = placeView(array, i);
    setDimsFromRegion(dimsVec, static_cast<std::size_t>(index), roi);
}

namespace {

void fillHeaderExtents(const viewDims& record, std::uint32_t dims5[5])
{
    for (int d = 0; d < 5; ++d)
        dims5[d] = d < record.ndims && d < 3 ? static_cast<std::uint32_t>(record.dims[d]) : 1;
}

int reportWriteFailure(int code)
{
    if (code > 0) {
        if (code == 2)
            std::cout << "Error during BZIP compression of one of the blocks" << std::flush;
        else if (code == 5)
            std::cout << "Error generating the output file in the specified location" << std::flush;
        else
            std::cout << "Error writing the image" << std::flush;
    }
    return code;
}

// Maps a value to 0 ... scale over [Imin, Imax]; a quotient that is not a number (all values
// equal, or a NaN input) stores 0.
std::uint16_t scaledUINT16(float v, float imin, float imax, float scale)
{
    const float q = ((v - imin) * scale) / (imax - imin);
    if (!(q > -9.2e18f && q < 9.2e18f))
        return 0;
    return static_cast<std::uint16_t>(static_cast<std::int64_t>(q) & 0xFFFF);
}

}  // namespace

template <class imgType>
int multiviewImage<imgType>::writeViewUINT16(const std::string& filename, std::size_t i, float scale) const
{
    if (i >= hostVec.size() || hostVec[i] == nullptr)
        return 0;
    vxs_imageIO io(filename);
    std::uint32_t dims5[5];
    fillHeaderExtents(dimsVec[i], dims5);
    const std::uint64_t n = numElements(i);
    io.header.setFields(dims5, 1, nullptr, nullptr, 1, nullptr, 2);

    const imgType* v = hostVec[i];
    float imin = std::numeric_limits<float>::max();
    float imax = -imin;
    for (std::uint64_t k = 0; k < n; ++k) {
        imax = std::fmax(imax, static_cast<float>(v[k]));
        imin = std::fmin(imin, static_cast<float>(v[k]));
    }
    std::uint16_t* out = new std::uint16_t[n];
    gpu::parallelFor(n, [&](std::uint64_t k) { out[k] = scaledUINT16(static_cast<float>(v[k]), imin, imax, scale); });

    std::snprintf(io.header.metadata, sizeof(io.header.metadata), "scale=%.8f;Imin=%.8f;Imax=%.8f",
                  static_cast<double>(scale), static_cast<double>(imin), static_cast<double>(imax));
    const int code = io.writeImage(out, -1);
    delete[] out;
    return reportWriteFailure(code);
}

template <class imgType>
int multiviewImage<imgType>::writeViewFloat32(const std::string& filename, std::size_t i) const
{
    if (i >= hostVec.size() || hostVec[i] == nullptr)
        return 0;
    vxs_imageIO io(filename);
    std::uint32_t dims5[5];
    fillHeaderExtents(dimsVec[i], dims5);
    io.header.setFields(dims5, 8, nullptr, nullptr, 1, nullptr, 2);
    return reportWriteFailure(io.writeImage(hostVec[i], -1));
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
template int multiviewImage<float>::writeViewUINT16(const std::string&, std::size_t, float) const;
template int multiviewImage<float>::writeViewFloat32(const std::string&, std::size_t) const;
