// Python numbers read with Python's own conversions and errors.
#include "tidyrig/core/numbers.hpp"

namespace tidyrig::core {

long to_long(py::handle value) {
    const auto index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    const long number = PyLong_AsLong(index.ptr());
    if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
    return number;
}

Py_ssize_t to_ssize(py::handle value) {
    const Py_ssize_t number = PyNumber_AsSsize_t(value.ptr(), PyExc_OverflowError);
    if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
    return number;
}

double to_double(py::handle value) {
    const double number = PyFloat_AsDouble(value.ptr());
    if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return number;
}

}  // namespace tidyrig::core
