// Item assignment on any mapping, with Python's errors.
#pragma once

#include <pybind11/pybind11.h>

namespace tidyrig::core {
namespace py = pybind11;

// `m[key] = value`, through the mapping type's own assignment (a subclass's
// `__setitem__` included); an error of the assignment is thrown.
inline void set_item(py::handle m, py::handle key, py::handle value) {
    if (PyObject_SetItem(m.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

}  // namespace tidyrig::core
