// The parts of the extension module tarvane._core, one binding function per part of the library.
#pragma once

#include <nanobind/nanobind.h>

namespace tarvane::python {

// read_info, read and write of volume files (views/volumeFile.h).
void bindVolumes(nanobind::module_& module);
// fuse, deconvolve, contrast_weights and warp of arrays (pipeline/heldViewsFusion.h and the steps).
void bindFusion(nanobind::module_& module);

}  // namespace tarvane::python
