// Small Python-value helpers shared by the modules.
#pragma once

#include <pybind11/pybind11.h>

#include "tidyrig/core/attributes.hpp"
#include "tidyrig/core/names.hpp"

namespace tidyrig::core {
namespace py = pybind11;

// None, as a new reference.
inline py::object none() { return py::none(); }

// The error check after a call of Python's C API that returns an int
// (negative: error set).
inline int check(int status) {
    if (status < 0) throw py::error_already_set();
    return status;
}

// slice(start, stop): either bound may be null (left out).
inline py::object make_slice(py::handle start, py::handle stop) {
    PyObject* range = PySlice_New(start.ptr(), stop.ptr(), nullptr);
    if (!range) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(range);
}

// The log level names the option sets accept.
inline py::tuple log_level_names() { return py::make_tuple("debug", "info", "warning", "error", "critical"); }

// Python's truth test (`if value:`); errors of `__bool__`/`__len__` propagate.
inline bool truthy(py::handle value) {
    const int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Python's `type` and `object`, for bases and metaclasses.
inline py::handle type_type() { return reinterpret_cast<PyObject*>(&PyType_Type); }
inline py::handle object_type() { return reinterpret_cast<PyObject*>(&PyBaseObject_Type); }

// `text % args`, Python's printf-style formatting.
inline py::str percent(const char* text, py::handle args) { return py::str(text).attr("__mod__")(args); }

}  // namespace tidyrig::core
