// Python numbers as C++ numbers, read as Python reads them, with its own
// errors. pybind11's casts drop the error of a value's own code (an
// interrupt from its `__index__` becomes "Unable to cast"): these let it
// pass unchanged.
#pragma once

#include <pybind11/pybind11.h>

namespace tidyrig::core {
namespace py = pybind11;

// An integer as `operator.index` takes it (a float is a TypeError); one that
// does not fit is an OverflowError.
long to_long(py::handle value);
Py_ssize_t to_ssize(py::handle value);

// A number as `float(value)` takes it.
double to_double(py::handle value);

}  // namespace tidyrig::core
