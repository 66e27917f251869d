// Module entry: runs a module's load steps and hands their error to the importer.
#include "tidyrig/core/module.hpp"

#include "tidyrig/core/errors.hpp"

namespace tidyrig::core {

int exec_module(PyObject* module, LoadFunction load) {
    return translate_errors([&]() -> int {
        pybind11::detail::get_internals();
        load(pybind11::reinterpret_borrow<pybind11::module_>(module));
        return 0;
    });
}

}  // namespace tidyrig::core
