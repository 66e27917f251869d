// Unpacking of a fixed number of items, as Python's assignment does it.
#include "tidyrig/core/unpack.hpp"

namespace tidyrig::core::detail {

// Fills out[0..n) with exactly n items, or throws Python's unpacking error.
void unpack_into(py::handle value, py::object* out, std::size_t n) {
    PyObject* v = value.ptr();
    const auto size = static_cast<Py_ssize_t>(n);
    // Python's own shortcut: an exact tuple or list of the right length.
    if ((PyTuple_CheckExact(v) && PyTuple_GET_SIZE(v) == size) ||
        (PyList_CheckExact(v) && PyList_GET_SIZE(v) == size)) {
        // Each item is borrowed into a new reference; the exact length check keeps all n reads in
        // range.
        PyObject** items = PySequence_Fast_ITEMS(v);
        for (std::size_t i = 0; i < n; ++i) out[i] = py::reinterpret_borrow<py::object>(items[i]);
        return;
    }
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(v));
    if (!it) {
        // Only a type with no iteration at all gets the reworded TypeError; one raised by its own
        // __iter__ is kept.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(v)->tp_iter && !PySequence_Check(v))
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(v)->tp_name);
        throw py::error_already_set();
    }
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = py::reinterpret_steal<py::object>(PyIter_Next(it.ptr()));
        if (out[i]) continue;
        // Example: n 3 with two items gives "expected 3, got 2".
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", size,
                         static_cast<Py_ssize_t>(i));
        throw py::error_already_set();
    }
    // One more item is read to refuse a longer iterable.
    py::object extra = py::reinterpret_steal<py::object>(PyIter_Next(it.ptr()));
    if (extra) PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", size);
    if (PyErr_Occurred()) throw py::error_already_set();
}

}  // namespace tidyrig::core::detail
