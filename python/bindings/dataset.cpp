// The views of a BigStitcher project for Python: the parameter file's reader run on a parameter file
// naming the project, so that the selection, the PSFs and every refusal are the programs' own.
#include "bindings.h"
#include "libraryCall.h"

#include "plan/runParameters.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <optional>
#include <string>
#include <utility>

namespace nb = nanobind;

namespace tarvane::python {

namespace {

// The views of pair (time point, channel) of the parameter file's dataset (none: the first pair),
// with every pair of its selection.
nb::dict datasetRun(const std::string& parameterFile, std::optional<std::pair<int, int>> pair)
{
    runParameters p;
    p.datasetPair = pair;
    std::vector<std::string> warnings;
    {
        nb::gil_scoped_release released;
        const libraryCall call;
        readParameterFile(parameterFile, p);
        warnings = call.warnings();
    }
    issueWarnings(warnings);
    nb::list affines;
    for (const worldMatrix& w : p.affine)
        affines.append(nb::cast(std::vector<double>(w.begin(), w.end())));
    nb::dict run;
    run["pairs"] = p.datasetSeries;
    run["pair"] = *p.datasetPair;
    // Per view its files: one, or its illuminations' files, whose mean it is.
    nb::list views, psfs;
    for (int i = 0; i < p.numViews; ++i) {
        views.append(nb::cast(viewFilesOf(p, i)));
        psfs.append(nb::cast(psfFilesOf(p, i)));
    }
    run["views"] = views;
    run["psfs"] = psfs;
    run["affines"] = affines;
    // View 0's voxel size (z, y, x) as the project gives it.
    const std::array<double, 3>& v = *p.datasetVoxelSize;
    run["voxel_size"] = nb::make_tuple(v[2], v[1], v[0]);
    return run;
}

}  // namespace

void bindDataset(nb::module_& module)
{
    module.def("dataset_run", &datasetRun, nb::arg("parameter_file"), nb::arg("pair").none(),
               "pairs, pair, views, psfs (per view its files: several are averaged), affines (12 numbers) and view 0's voxel size (z, y, x) of "
               "one (time point, channel) of the dataset a parameter file names.");
}

}  // namespace tarvane::python
