// One 3D dataset of an HDF5 file, read through libhdf5: dimensions (z, y, x), x fastest, as the
// BigDataViewer layout keeps its levels. BigDataViewer stores 16-bit unsigned pixels in int16
// datasets (Java has no unsigned short), so int16 data are read as the uint16 they stand for: the
// same bits, negatives being values from 32768 on.
#include "views/volumeFileFormats.h"

#include <hdf5.h>

#include <mutex>

namespace tarvane {
namespace {

// libhdf5 (Debian's serial build) is not thread-safe: one call at a time, opening a reader holding
// the lock while it closes what it opened.
std::recursive_mutex hdf5Calls;

class hdf5Handle {
public:
    hdf5Handle(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
    ~hdf5Handle()
    {
        const std::lock_guard<std::recursive_mutex> lock(hdf5Calls);
        if (id_ >= 0)
            close_(id_);
    }
    hdf5Handle(const hdf5Handle&) = delete;
    hdf5Handle& operator=(const hdf5Handle&) = delete;
    hid_t get() const { return id_; }
    bool valid() const { return id_ >= 0; }

private:
    hid_t id_;
    herr_t (*close_)(hid_t);
};

class hdf5Reader : public volumeReader::format {
public:
    hdf5Reader(const std::string& path, const std::string& file, const std::string& dataset)
        : format(path),
          file_(H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose),
          dataset_(file_.valid() ? H5Dopen2(file_.get(), dataset.c_str(), H5P_DEFAULT) : -1, H5Dclose)
    {
        if (!file_.valid())
            throwReadFailure(path, "libhdf5 cannot open " + file);
        if (!dataset_.valid())
            throwReadFailure(path, "the HDF5 file has no dataset " + dataset);
        const hdf5Handle space(H5Dget_space(dataset_.get()), H5Sclose);
        hsize_t dims[3] = {0, 0, 0};
        if (H5Sget_simple_extent_ndims(space.get()) != 3 || H5Sget_simple_extent_dims(space.get(), dims, nullptr) != 3)
            throwReadFailure(path, "the HDF5 dataset is not three-dimensional");
        for (int d = 0; d < 3; ++d) {
            if (dims[2 - d] == 0 || dims[2 - d] > UINT32_MAX)
                throwReadFailure(path, "the HDF5 dataset has an extent of 0 or beyond 32 bits");
            info.dims[d] = static_cast<std::uint32_t>(dims[2 - d]);
        }
        const hdf5Handle type(H5Dget_type(dataset_.get()), H5Tclose);
        const H5T_class_t kind = H5Tget_class(type.get());
        const std::size_t bytes = H5Tget_size(type.get());
        const bool isSigned = kind == H5T_INTEGER && H5Tget_sign(type.get()) == H5T_SGN_2;
        if (kind == H5T_INTEGER && bytes == 1) {
            info.type = isSigned ? elementType::int8 : elementType::uint8;
            memoryType_ = isSigned ? H5T_NATIVE_INT8 : H5T_NATIVE_UINT8;
        } else if (kind == H5T_INTEGER && bytes == 2) {
            // Read as stored and taken as unsigned: see the file's opening comment.
            info.type = elementType::uint16;
            memoryType_ = isSigned ? H5T_NATIVE_INT16 : H5T_NATIVE_UINT16;
        } else if (kind == H5T_INTEGER && bytes == 4) {
            info.type = isSigned ? elementType::int32 : elementType::uint32;
            memoryType_ = isSigned ? H5T_NATIVE_INT32 : H5T_NATIVE_UINT32;
        } else if (kind == H5T_FLOAT && bytes == 4) {
            info.type = elementType::float32;
            memoryType_ = H5T_NATIVE_FLOAT;
        } else if (kind == H5T_FLOAT && bytes == 8) {
            info.type = elementType::float64;
            memoryType_ = H5T_NATIVE_DOUBLE;
        } else {
            throwReadFailure(path, "the HDF5 dataset's element type is not an integer of 1, 2 or 4 bytes or a float");
        }
        info.format = volumeFormat::hdf5;
    }

    std::uint32_t preferredPlaneCount() const override { return 1; }

    void readStoredPlanes(std::uint32_t z0, std::uint32_t z1, unsigned char* out) override
    {
        const std::uint32_t lower[3] = {0, 0, z0}, upper[3] = {info.dims[0], info.dims[1], z1};
        readStoredRegion(lower, upper, out);
    }

    void readStoredRegion(const std::uint32_t lower[3], const std::uint32_t upper[3], unsigned char* out) override
    {
        const std::lock_guard<std::recursive_mutex> lock(hdf5Calls);
        const hsize_t start[3] = {lower[2], lower[1], lower[0]};
        const hsize_t count[3] = {upper[2] - lower[2], upper[1] - lower[1], upper[0] - lower[0]};
        const hdf5Handle fileSpace(H5Dget_space(dataset_.get()), H5Sclose);
        const hdf5Handle memorySpace(H5Screate_simple(3, count, nullptr), H5Sclose);
        if (H5Sselect_hyperslab(fileSpace.get(), H5S_SELECT_SET, start, nullptr, count, nullptr) < 0 ||
            H5Dread(dataset_.get(), memoryType_, memorySpace.get(), fileSpace.get(), H5P_DEFAULT, out) < 0)
            throwReadFailure(path, "libhdf5 failed to read the dataset");
    }

private:
    hdf5Handle file_;
    hdf5Handle dataset_;
    hid_t memoryType_ = -1;
};

}  // namespace

std::unique_ptr<volumeReader::format> openHdf5Reader(const std::string& path, const std::string& file,
                                                     const std::string& dataset)
{
    const std::lock_guard<std::recursive_mutex> lock(hdf5Calls);
    // The library's own error printing would add a stack of lines to the one refusal.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    return std::make_unique<hdf5Reader>(path, file, dataset);
}

}  // namespace tarvane
