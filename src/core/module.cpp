// Module entry: runs a module's load steps and hands their error to the importer.
#include "tidyrig/core/module.hpp"

#include "tidyrig/core/errors.hpp"

namespace tidyrig::core {

int exec_module(PyObject* module, LoadFunction load) {
    return translate_errors([&]() -> int {
        // pybind11's own module set-up readies its internals this way (it
        // has no public form): what an earlier interpreter of the process
        // left cached is dropped, and the importing interpreter's are found or
        // made. One of the two internal calls of pybind11 the core makes,
        // beside translate_exception in errors.cpp; the build pins the
        // pybind11 release they are tested with.
        pybind11::detail::ensure_internals();
        load(pybind11::reinterpret_borrow<pybind11::module_>(module));
        return 0;
    });
}

}  // namespace tidyrig::core
