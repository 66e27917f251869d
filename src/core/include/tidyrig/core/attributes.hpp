// Attribute probes with Python's rules: only a missing member
// (AttributeError) counts as absent; any other error of the read propagates.
// (`PyObject_HasAttr` and pybind11's `hasattr` and `getattr` with a default
// swallow every error, interrupts included.)
#pragma once

#include <pybind11/pybind11.h>

#include "tidyrig/core/names.hpp"

namespace tidyrig::core {
namespace py = pybind11;

// `obj.name`, or a null object when the member is missing.
py::object lookup_attr(py::handle obj, const Name& name);
py::object lookup_attr(py::handle obj, const char* name);

// Python's `getattr(obj, name, default)`.
py::object getattr_or(py::handle obj, const Name& name, py::handle fallback);
py::object getattr_or(py::handle obj, const char* name, py::handle fallback);

// Python's `hasattr(obj, name)`.
bool has_attr(py::handle obj, const Name& name);
bool has_attr(py::handle obj, const char* name);

}  // namespace tidyrig::core
