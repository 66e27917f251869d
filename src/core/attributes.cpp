// Attribute probes that tell a missing member from a failing read.
#include "tidyrig/core/attributes.hpp"

namespace tidyrig::core {

py::object lookup_attr(py::handle obj, const Name& name) {
    PyObject* value = nullptr;
    // Answers "missing" with no AttributeError left for us to clear.
    // Public from 3.13 on; before, the same function under its private name,
    // one of the core's few uses of Python's private names (the core README
    // lists them all).
#if PY_VERSION_HEX >= 0x030D0000
    const int found = PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &value);
#else
    const int found = _PyObject_LookupAttr(obj.ptr(), name.ptr(), &value);
#endif
    if (found < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

py::object lookup_attr(py::handle obj, const char* name) {
    PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

py::object getattr_or(py::handle obj, const Name& name, py::handle fallback) {
    py::object value = lookup_attr(obj, name);
    return value ? value : py::reinterpret_borrow<py::object>(fallback);
}

py::object getattr_or(py::handle obj, const char* name, py::handle fallback) {
    py::object value = lookup_attr(obj, name);
    return value ? value : py::reinterpret_borrow<py::object>(fallback);
}

bool has_attr(py::handle obj, const Name& name) { return static_cast<bool>(lookup_attr(obj, name)); }

bool has_attr(py::handle obj, const char* name) { return static_cast<bool>(lookup_attr(obj, name)); }

}  // namespace tidyrig::core
