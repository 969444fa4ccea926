/*
 * Keeps a list of views, each with a host array, a device array and a record of its extents, and
 * moves voxels between them. The extents drive the element count, so they must be set before a
 * copy or a warp, and the allocating calls leave them alone. Padding and warping build a new host
 * array, swap it in and then update the extents; neither touches the device array, which needs a
 * fresh copy afterwards. Most calls given an index past the end return without doing anything.
 */
#include "views/multiviewImage.h"

#include <cstring>
#include <iostream>

#include "backend/error.h"
#include "backend/gpuRuntime.h"
#include "warp/affineTransform.h"

namespace {

// Runtime failures name this module and the line of the original call site.
const char* const sourceFile = "src/multiviewImage";

}  // namespace

// Views below n keep their arrays; shrinking destroys the views from n on together with the arrays
// they own.
template <class imgType>
void multiviewImage<imgType>::resize(std::size_t n)
{
    views.resize(n);
}

template <class imgType>
void multiviewImage<imgType>::clear()
{
    views.clear();
}

template <class imgType>
std::unique_ptr<imgType[]> multiviewImage<imgType>::newHostArray(std::size_t i, std::uint64_t n) const
{
    return tarvane::allocateHostArray<imgType>(n, (kind + " " + std::to_string(i)).c_str());
}

template <class imgType>
void multiviewImage<imgType>::allocateHost(std::size_t i, std::uint64_t n)
{
    if (i >= views.size())
        return;
    views[i].host.reset();  // the old array goes first: both never coexist
    views[i].host = newHostArray(i, n);
}

// Clearing deviceIsHost ends any sharing set up by useHostAsDevice, so later copies do transfer.
// If the allocation throws, the view is left with no device array.
template <class imgType>
void multiviewImage<imgType>::allocateDevice(std::size_t i, std::uint64_t n)
{
    if (i >= views.size())
        return;
    views[i].deviceIsHost = false;
    views[i].device.reset();  // the old array goes first: both never coexist
    views[i].device = gpu::deviceArray<imgType>(n, sourceFile, 100);
}

template <class imgType>
void multiviewImage<imgType>::deallocateHost(std::size_t i)
{
    if (i < views.size())
        views[i].host.reset();
}

template <class imgType>
void multiviewImage<imgType>::deallocateDevice(std::size_t i)
{
    if (i >= views.size())
        return;
    views[i].deviceIsHost = false;
    views[i].device.reset();
}

// Frees the separate device array and sets the flag that turns both copy directions into no-ops,
// as there is then only one array to keep current.
template <class imgType>
void multiviewImage<imgType>::useHostAsDevice(std::size_t i)
{
    if (i >= views.size())
        return;
    views[i].device.reset();
    views[i].deviceIsHost = true;
}

// Moves the array instead of copying it: the donor's view ends up without a host array but keeps
// its extents. The receiving view's device array is not refreshed.
template <class imgType>
void multiviewImage<imgType>::takeHost(std::size_t i, multiviewImage& donor, std::size_t from)
{
    if (i >= views.size() || from >= donor.views.size())
        return;
    views[i].host = std::move(donor.views[from].host);
    views[i].dims = donor.views[from].dims;
}

template <class imgType>
void multiviewImage<imgType>::copyHostToDevice(std::size_t i)
{
    if (device(i) == nullptr || views[i].deviceIsHost)
        return;
    gpu::copyHostToDevice(device(i), host(i), numBytes(i), sourceFile, 159);
}

template <class imgType>
void multiviewImage<imgType>::copyDeviceToHost(std::size_t i)
{
    if (device(i) == nullptr || views[i].deviceIsHost)
        return;
    gpu::copyDeviceToHost(host(i), device(i), numBytes(i), sourceFile, 123);
}

// Product of the first three extents at most, and 0 while the record has no dimensions: a record
// with ndims 2 and extents 512 and 256 gives 131072.
template <class imgType>
std::uint64_t multiviewImage<imgType>::numElements(std::size_t i) const
{
    if (i >= views.size() || views[i].dims.ndims == 0)
        return 0;
    std::uint64_t n = 1;
    for (int d = 0; d < views[i].dims.ndims && d < 3; ++d)
        n *= static_cast<std::uint64_t>(views[i].dims.dims[d]);
    return n;
}

template <class imgType>
void multiviewImage<imgType>::setDims(std::size_t i, const viewDims& record)
{
    if (i < views.size())
        views[i].dims = record;
}

template <class imgType>
void multiviewImage<imgType>::setImage(std::size_t i, const imgType* data, const std::int64_t dims3[3])
{
    if (i >= views.size())
        return;
    viewDims record;
    record.ndims = 3;
    for (int d = 0; d < 3; ++d)
        record.dims[d] = dims3[d];
    // The record goes in first because numElements, which sizes the allocation, reads it.
    views[i].dims = record;
    allocateHost(i, numElements(i));
    std::memcpy(host(i), data, numBytes(i));
}

template <class imgType>
void multiviewImage<imgType>::padView(std::size_t i, const std::uint32_t* newDims)
{
    if (i >= views.size())
        return;
    viewDims& record = views[i].dims;
    std::uint32_t oldDims[3] = {0, 0, 0};
    for (int d = 0; d < record.ndims && d < 3; ++d)
        oldDims[d] = static_cast<std::uint32_t>(record.dims[d]);
    // The old array stays alive until the padded one is complete, so both need room at once. A
    // throw here leaves array and extents as they were.
    views[i].host = padArrayWithZeros(host(i), oldDims, newDims, record.ndims);
    for (int d = 0; d < record.ndims; ++d)
        record.dims[d] = newDims[d];
}

// A negative i appends and returns the new index, so with 3 views -1 gives 3, while 5 gives -1 and
// the array is freed. Extents are not set here; the caller must record them.
template <class imgType>
long long multiviewImage<imgType>::placeView(std::unique_ptr<imgType[]> array, int i)
{
    if (i < 0) {
        views.emplace_back();
        views.back().host = std::move(array);
        return static_cast<long long>(views.size()) - 1;
    }
    if (static_cast<std::size_t>(i) >= views.size())
        return -1;
    views[i].host = std::move(array);
    return i;
}

template <class imgType>
void multiviewImage<imgType>::applyAffineTransformation(std::size_t i, const std::int64_t outDims[3], const float A[16],
                                                        int interpMode, bool cropToFrame)
{
    if (i >= views.size())
        return;
    // The warp reads the old array while writing this one, so it can't run in place.
    std::unique_ptr<imgType[]> out = newHostArray(i, static_cast<std::uint64_t>(outDims[0] * outDims[1] * outDims[2]));
    if (cropToFrame) {
        affineWarpCropping(host(i), out.get(), views[i].dims.dims, outDims, A, interpMode);
    } else {
        affineWarp3D(host(i), out.get(), views[i].dims.dims, outDims, A, interpMode);
    }
    views[i].host = std::move(out);
    for (int d = 0; d < 3; ++d)
        views[i].dims.dims[d] = outDims[d];
}

std::unique_ptr<float[]> padArrayWithZeros(const float* src, const std::uint32_t* oldDims, const std::uint32_t* newDims,
                                           int ndims)
{
    if (ndims != 3)
        throw tarvane::error(tarvane::status::refusedData, "ERROR: padArrayWithZeros: function not ready for other values of ndims except for 3");
    for (int d = 0; d < 3; ++d) {
        if (newDims[d] < oldDims[d])
            throw tarvane::error(tarvane::status::refusedData,
                                 "ERROR: padArrayWithZeros: new dimensions are smaller than current dimensions");
    }
    // Widened to 64 bits before multiplying: 2048 x 2048 x 1024 is 2^32, which would wrap to 0 in
    // 32 bits.
    const std::int64_t from[3] = {oldDims[0], oldDims[1], oldDims[2]};
    const std::int64_t to[3] = {newDims[0], newDims[1], newDims[2]};
    std::unique_ptr<float[]> out =
        tarvane::allocateHostArray<float>(static_cast<std::uint64_t>(to[0] * to[1] * to[2]), "padded volume");
    placeAtOrigin(src, from, out.get(), to);
    return out;
}

// The member templates are defined in this source, so other element types would not link without
// their own instantiation; padView also relies on float, the only type padArrayWithZeros returns.
template class multiviewImage<float>;
