// The parts of the extension module tarvane._core, one binding function per part of the library.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <memory>

namespace tarvane::python {

// A volume of extents (x, y, z) handed to Python as a float32 array of shape (z, y, x) that owns it.
nanobind::ndarray<nanobind::numpy, float, nanobind::ndim<3>> toArray(std::unique_ptr<float[]> values,
                                                                     const std::uint32_t dims[3]);

// read_info, read and write of volume files (views/volumeFile.h).
void bindVolumes(nanobind::module_& module);
// fuse, deconvolve, contrast_weights and warp of arrays (pipeline/heldViewsFusion.h and the steps).
void bindFusion(nanobind::module_& module);
// dataset_run: the views of one (time point, channel) of a BigStitcher project (plan/datasetViews.h).
void bindDataset(nanobind::module_& module);

}  // namespace tarvane::python
