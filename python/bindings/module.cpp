// tarvane._core: the library's entry points for the Python package (the Python side is
// src/tarvane). Failures of the library arrive as tarvane.TarvaneError carrying its line and status.
#include "bindings.h"

#include "backend/error.h"
#include "vxs_thread_count.h"

#include <exception>
#include <system_error>

namespace nb = nanobind;

NB_MODULE(_core, module)
{
    // The exception class lives in Python, where it is documented; the module keeps a reference
    // so that the translator's pointer stays valid.
    nb::object errorClass = nb::module_::import_("tarvane._errors").attr("TarvaneError");
    module.attr("TarvaneError") = errorClass;
    nb::register_exception_translator(
        [](const std::exception_ptr& failure, void* errorType) {
            // The library's failures, and the system's (threads, files) that reach here, with the
            // line and status the programs end with; anything else goes to the next translator.
            const auto raise = [errorType] {
                const tarvane::error e = tarvane::currentFailure();
                nb::handle type(static_cast<PyObject*>(errorType));
                PyErr_SetObject(type.ptr(), type(e.what(), tarvane::exitCode(e.status())).ptr());
            };
            try {
                std::rethrow_exception(failure);
            } catch (const tarvane::error&) {
                raise();
            } catch (const std::system_error&) {
                raise();
            }
        },
        errorClass.ptr());

    module.def("thread_count", &vxsProcessThreadCount,
               "The threads every computation of this process runs, fixed at its first call.");
    tarvane::python::bindVolumes(module);
    tarvane::python::bindFusion(module);
    tarvane::python::bindDataset(module);
}
