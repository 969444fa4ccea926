// tarvane._core: the library's entry points for the Python package (the Python side is
// src/tarvane). Failures of the library arrive as tarvane.TarvaneError carrying its line and status.
#include "bindings.h"

#include "backend/error.h"
#include "vxs_thread_count.h"

#include <exception>

namespace nb = nanobind;

NB_MODULE(_core, module)
{
    // The exception class lives in Python, where it is documented; the module keeps a reference
    // so that the translator's pointer stays valid.
    nb::object errorClass = nb::module_::import_("tarvane._errors").attr("TarvaneError");
    module.attr("TarvaneError") = errorClass;
    nb::register_exception_translator(
        [](const std::exception_ptr& failure, void* errorType) {
            try {
                std::rethrow_exception(failure);
            } catch (const tarvane::error& e) {
                nb::handle type(static_cast<PyObject*>(errorType));
                PyErr_SetObject(type.ptr(), type(e.what(), tarvane::exitCode(e.status())).ptr());
            }
        },
        errorClass.ptr());

    module.def("thread_count", &vxsProcessThreadCount,
               "The threads every computation of this process runs, fixed at its first call.");
    tarvane::python::bindVolumes(module);
    tarvane::python::bindFusion(module);
    tarvane::python::bindDataset(module);
}
