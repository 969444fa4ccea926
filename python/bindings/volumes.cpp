// Volume files for Python. The library keeps volumes x fastest with extents (x, y, z); a C-ordered
// numpy array of shape (z, y, x) has the same memory layout, so the planes pass without copies and
// only the order of extents and voxel sizes is turned round here. The GIL is released while files
// are read and written.
#include "bindings.h"

#include "backend/error.h"
#include "views/volumeFile.h"

#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

namespace nb = nanobind;

namespace tarvane::python {

nb::ndarray<nb::numpy, float, nb::ndim<3>> toArray(std::unique_ptr<float[]> values, const std::uint32_t dims[3])
{
    // The capsule is made while values still owns the memory, so a failure here frees it once.
    // After release() the capsule is the sole owner, and the array keeps it alive for as long as
    // Python uses the data.
    nb::capsule owner(values.get(), [](void* data) noexcept { delete[] static_cast<float*>(data); });
    // Extents (512, 256, 100) in x, y, z become the shape (100, 256, 512).
    const std::size_t shape[3] = {dims[2], dims[1], dims[0]};
    return nb::ndarray<nb::numpy, float, nb::ndim<3>>(values.release(), 3, shape, owner);
}

namespace {

using zyx = std::tuple<float, float, float>;

// Values handed to the writer per call: bounds the converted copy the TIFF writer holds.
constexpr std::uint64_t writeRangeBytes = std::uint64_t(64) << 20;

// What tarvane.VolumeInfo is made of, in Python's (z, y, x) order.
nb::dict describe(const volumeInfo& info)
{
    nb::dict fields;
    fields["shape"] = nb::make_tuple(info.dims[2], info.dims[1], info.dims[0]);
    fields["dtype"] = elementTypeName(info.type);
    fields["voxel_size"] = nb::make_tuple(info.voxelSize[2], info.voxelSize[1], info.voxelSize[0]);
    fields["voxel_size_stated"] = info.voxelSizeStated;
    fields["format"] = info.format == volumeFormat::vxs ? "vxs" : "tiff";
    return fields;
}

nb::dict readInfo(const std::string& path)
{
    volumeInfo info;
    {
        // The GIL is released only for the file access; the inner scope ends before describe,
        // which creates Python objects and needs it again.
        nb::gil_scoped_release released;
        info = readVolumeInfo(path);
    }
    return describe(info);
}

nb::tuple read(const std::string& path)
{
    volumeInfo info;
    std::unique_ptr<float[]> values;
    {
        nb::gil_scoped_release released;
        // The reader is declared after the release, so it is also destroyed before the GIL is
        // taken back.
        volumeReader reader(path);
        info = reader.info();
        values = allocateHostArray<float>(info.planeElements() * info.dims[2], "the volume read");
        reader.readPlanes(0, info.dims[2], values.get());
    }
    return nb::make_tuple(toArray(std::move(values), info.dims), describe(info));
}

// Instantiated for float and double arrays. The arguments are checked before the writer is
// constructed, so a rejected call never gets as far as making one.
template <class value>
void write(const std::string& path, nb::ndarray<const value, nb::ndim<3>, nb::c_contig, nb::device::cpu> planes,
           const std::optional<zyx>& voxelSize, const std::string& typeName,
           const std::optional<std::string>& compressionName)
{
    volumeInfo layout;
    layout.format = outputFormatOf(path);
    for (int axis = 0; axis < 3; ++axis) {
        // Axis 0 is x, the last numpy dimension, hence 2 - axis. The range check must precede the
        // cast, which would otherwise silently wrap a larger extent.
        const std::size_t extent = planes.shape(2 - axis);
        if (extent > std::numeric_limits<std::uint32_t>::max())
            throw nb::value_error("an array extent is beyond what a volume file holds (2^32 - 1)");
        layout.dims[axis] = static_cast<std::uint32_t>(extent);
    }
    // The tuple arrives as (z, y, x) and is unpacked into indices 2, 1, 0. With None, the sizes
    // stay as volumeInfo initialises them and are marked as not stated.
    if (voxelSize)
        std::tie(layout.voxelSize[2], layout.voxelSize[1], layout.voxelSize[0]) = *voxelSize;
    layout.voxelSizeStated = voxelSize.has_value();
    const std::optional<elementType> type = elementTypeNamed(typeName);
    if (!type)
        throw nb::value_error(("volume files hold no " + typeName + " elements").c_str());
    layout.type = *type;
    volumeCompression compression = defaultCompression(layout.format);
    if (compressionName) {
        const std::optional<volumeCompression> named = volumeCompressionNamed(*compressionName);
        if (!named)
            throw nb::value_error(("unknown compression " + *compressionName + " (none, bzip2 or zlib)").c_str());
        compression = *named;
    }

    // No Python object is created or changed from here on; planes, a parameter, keeps the array's
    // memory alive during the write.
    nb::gil_scoped_release released;
    volumeWriter writer(path, layout, compression);
    const std::uint64_t planeValues = layout.planeElements();
    // Planes per call, counted in bytes of the file's element type rather than the array's. Planes
    // of 1000 x 1000 values at 4 bytes take 4,000,000 bytes, so 67,108,864 / 4,000,000 gives 16
    // planes. The inner max avoids dividing by zero for an empty plane, and the lower bound of 1
    // lets a plane larger than the limit still go out whole.
    const std::uint32_t rangePlanes = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
        writeRangeBytes / std::max<std::uint64_t>(1, planeValues * bytesPerElement(layout.type)), 1, layout.dims[2]));
    // The last range may be shorter: 50 planes in ranges of 16 go out as 16, 16, 16 and 2.
    for (std::uint32_t z0 = 0; z0 < layout.dims[2]; z0 += rangePlanes)
        writer.writePlanes(planes.data() + z0 * planeValues, std::min(rangePlanes, layout.dims[2] - z0));
    // Reached only once every range has been handed over; an exception from writePlanes skips it.
    writer.finish();
}

}  // namespace

void bindVolumes(nb::module_& module)
{
    module.def("read_info", &readInfo, nb::arg("path"),
               "The layout of a volume file as a dict of VolumeInfo's fields, without reading its planes.");
    module.def("read", &read, nb::arg("path"),
               "(values, info): the whole volume as float32 of shape (z, y, x) and its layout as read_info gives it.");
    const char* writeDoc = "Writes values of shape (z, y, x), C-ordered, as the element type named; compression None "
                           "is the format's default.";
    // nanobind first tries the overloads without converting arguments, so a C-ordered float32
    // array takes this one and a float64 array the next, each without a copy.
    module.def("write", &write<float>, nb::arg("path"), nb::arg("values"), nb::arg("voxel_size").none(), nb::arg("dtype"),
               nb::arg("compression").none(), writeDoc);
    module.def("write", &write<double>, nb::arg("path"), nb::arg("values"), nb::arg("voxel_size").none(), nb::arg("dtype"),
               nb::arg("compression").none(), writeDoc);
}

}  // namespace tarvane::python
