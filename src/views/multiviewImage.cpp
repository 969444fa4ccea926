#include "views/multiviewImage.h"

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "warp/affineTransform.h"
#include "backend/gpuRuntime.h"

namespace {

// Runtime failures name this module and the line of the original call site.
const char* const sourceFile = "src/multiviewImage";

}  // namespace

template <class imgType>
multiviewImage<imgType>::~multiviewImage()
{
    clear();
}

template <class imgType>
void multiviewImage<imgType>::allocateHost(std::size_t i, std::uint64_t n)
{
    if (i >= hostVec.size())
        return;
    delete[] hostVec[i];
    hostVec[i] = nullptr;
    hostVec[i] = new imgType[n];
}

template <class imgType>
void multiviewImage<imgType>::allocateDevice(std::size_t i, std::uint64_t bytes)
{
    if (i >= deviceVec.size())
        return;
    if (deviceVec[i] != nullptr) {
        gpu::deviceFree(deviceVec[i], sourceFile, 86);
        deviceVec[i] = nullptr;
    }
    deviceVec[i] = static_cast<imgType*>(gpu::deviceMalloc(bytes, sourceFile, 100));
}

template <class imgType>
void multiviewImage<imgType>::deallocateHost(std::size_t i)
{
    if (i >= hostVec.size())
        return;
    delete[] hostVec[i];
    hostVec[i] = nullptr;
}

template <class imgType>
void multiviewImage<imgType>::deallocateDevice(std::size_t i)
{
    if (i >= deviceVec.size() || deviceVec[i] == nullptr)
        return;
    gpu::deviceFree(deviceVec[i], sourceFile, 86);
    deviceVec[i] = nullptr;
}

template <class imgType>
void multiviewImage<imgType>::copyHostToDevice(std::size_t i)
{
    if (i >= hostVec.size() || i >= deviceVec.size() || deviceVec[i] == nullptr)
        return;
    gpu::copyHostToDevice(deviceVec[i], hostVec[i], numBytes(i), sourceFile, 159);
}

template <class imgType>
void multiviewImage<imgType>::copyDeviceToHost(std::size_t i)
{
    if (i >= hostVec.size() || i >= deviceVec.size() || deviceVec[i] == nullptr)
        return;
    gpu::copyDeviceToHost(hostVec[i], deviceVec[i], numBytes(i), sourceFile, 123);
}

template <class imgType>
void multiviewImage<imgType>::clear()
{
    for (std::size_t i = 0; i < hostVec.size(); ++i) {
        delete[] hostVec[i];
        hostVec[i] = nullptr;
        if (i < deviceVec.size() && deviceVec[i] != nullptr) {
            gpu::deviceFree(deviceVec[i], sourceFile, 60);
            deviceVec[i] = nullptr;
        }
    }
    // Device slots beyond the host slots would otherwise leak when callers sized them apart.
    for (std::size_t i = hostVec.size(); i < deviceVec.size(); ++i)
        gpu::deviceFree(deviceVec[i], sourceFile, 60);
    hostVec.clear();
    deviceVec.clear();
}

template <class imgType>
std::uint64_t multiviewImage<imgType>::numElements(std::size_t i) const
{
    if (i >= dimsVec.size() || dimsVec[i].ndims == 0)
        return 0;
    std::uint64_t n = 1;
    for (int d = 0; d < dimsVec[i].ndims && d < 3; ++d)
        n *= static_cast<std::uint64_t>(dimsVec[i].dims[d]);
    return n;
}

template <class imgType>
void multiviewImage<imgType>::setDims(std::size_t i, const viewDims& record)
{
    if (i < dimsVec.size())
        dimsVec[i] = record;
}

template <class imgType>
void multiviewImage<imgType>::setImage(std::size_t i, const imgType* data, const std::int64_t dims3[3])
{
    if (i >= hostVec.size())
        return;
    if (dimsVec.size() < i + 1)
        dimsVec.resize(i + 1);
    dimsVec[i].ndims = 3;
    std::uint64_t n = 1;
    for (int d = 0; d < 3; ++d) {
        dimsVec[i].dims[d] = dims3[d];
        n *= static_cast<std::uint64_t>(dims3[d]);
    }
    delete[] hostVec[i];
    hostVec[i] = nullptr;
    hostVec[i] = new imgType[n];
    std::memcpy(hostVec[i], data, n * sizeof(imgType));
}

template <class imgType>
int multiviewImage<imgType>::padView(std::size_t i, const std::uint32_t* newDims)
{
    if (i >= hostVec.size() || i >= dimsVec.size())
        return 0;
    viewDims& record = dimsVec[i];
    std::uint32_t oldDims[3] = {0, 0, 0};
    for (int d = 0; d < record.ndims && d < 3; ++d)
        oldDims[d] = static_cast<std::uint32_t>(record.dims[d]);
    imgType* padded = padArrayWithZeros(hostVec[i], oldDims, newDims, record.ndims);
    if (padded == nullptr)
        return multiviewImagePadRefused;  // keep the old array and extents
    delete[] hostVec[i];
    hostVec[i] = padded;
    for (int d = 0; d < record.ndims; ++d)
        record.dims[d] = newDims[d];
    return 0;
}

template <class imgType>
long long multiviewImage<imgType>::placeView(imgType* array, int i)
{
    if (i < 0) {
        hostVec.push_back(array);
        deviceVec.push_back(nullptr);
        dimsVec.push_back(viewDims());
        return static_cast<long long>(deviceVec.size()) - 1;
    }
    if (static_cast<std::size_t>(i) >= hostVec.size()) {
        delete[] array;
        return -1;
    }
    delete[] hostVec[i];
    hostVec[i] = array;
    return i;
}

template <class imgType>
int multiviewImage<imgType>::applyAffineTransformation(std::size_t i, const std::int64_t outDims[3], const float A[16],
                                                       int interpMode)
{
    if (i >= hostVec.size() || i >= dimsVec.size())
        return 0;
    imgType* out = new imgType[static_cast<std::uint64_t>(outDims[0]) * outDims[1] * outDims[2]];
    const int status = affineWarp3D(hostVec[i], out, dimsVec[i].dims, outDims, A, interpMode);
    if (status > 0) {
        delete[] out;
        return status;
    }
    delete[] hostVec[i];
    hostVec[i] = out;
    for (int d = 0; d < 3; ++d)
        dimsVec[i].dims[d] = outDims[d];
    return 0;
}

namespace {

template <class imgType, class extentType>
imgType* padWithZeros(const imgType* src, const extentType* oldDims, const extentType* newDims, int ndims)
{
    if (ndims != 3) {
        std::cout << "TODO:ERROR: padArrayWithZeros: function not ready for other values of ndims except for 3"
                  << std::endl;
        std::exit(3);
    }
    for (int d = 0; d < 3; ++d) {
        if (newDims[d] < oldDims[d]) {
            std::cout << "ERROR: padArrayWithZeros: new dimensions are smaller than current dimensions" << std::endl;
            return nullptr;
        }
    }
    const std::uint64_t nx = static_cast<std::uint64_t>(newDims[0]);
    const std::uint64_t ny = static_cast<std::uint64_t>(newDims[1]);
    const std::uint64_t nz = static_cast<std::uint64_t>(newDims[2]);
    const std::uint64_t ox = static_cast<std::uint64_t>(oldDims[0]);
    const std::uint64_t oy = static_cast<std::uint64_t>(oldDims[1]);
    const std::uint64_t oz = static_cast<std::uint64_t>(oldDims[2]);
    imgType* out = new imgType[nx * ny * nz]();
    for (std::uint64_t z = 0; z < oz; ++z)
        for (std::uint64_t y = 0; y < oy; ++y)
            std::memcpy(out + nx * (y + ny * z), src + ox * (y + oy * z), ox * sizeof(imgType));
    return out;
}

}  // namespace

template <class imgType>
imgType* padArrayWithZeros(const imgType* src, const std::uint32_t* oldDims, const std::uint32_t* newDims, int ndims)
{
    return padWithZeros(src, oldDims, newDims, ndims);
}

template <class imgType>
imgType* padArrayWithZeros(const imgType* src, const std::int64_t* oldDims, const std::int64_t* newDims, int ndims)
{
    return padWithZeros(src, oldDims, newDims, ndims);
}

template class multiviewImage<float>;
template float* padArrayWithZeros<float>(const float*, const std::uint32_t*, const std::uint32_t*, int);
template float* padArrayWithZeros<float>(const float*, const std::int64_t*, const std::int64_t*, int);
