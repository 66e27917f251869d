// Text work on Python strings with Python's own string functions (the ones
// behind the `str` methods), without looking methods up by name.
// `starts_with` and `replace` take any object: on an exact `str` they use the
// string functions, on anything else they call its method, as Python code
// would. The others take `str` objects. Results are new `str` objects.
#pragma once

#include <cstring>

#include <pybind11/pybind11.h>

#include "tidyrig/core/calls.hpp"
#include "tidyrig/core/names.hpp"
#include "tidyrig/core/values.hpp"

namespace tidyrig::core {
namespace py = pybind11;

namespace detail {
inline py::str checked_str(PyObject* result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(result);
}
}  // namespace detail

inline const Name kStartswithName{"startswith"};
inline const Name kReplaceName{"replace"};

// text.startswith(prefix)
inline bool starts_with(py::handle text, py::handle prefix) {
    if (!PyUnicode_CheckExact(text.ptr()) || !PyUnicode_Check(prefix.ptr()))
        return truthy(call_method(text, kStartswithName, prefix));
    const Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// text.replace(old, new, count)   (count -1: every occurrence)
inline py::object replace(py::handle text, py::handle old, py::handle replacement, Py_ssize_t count = -1) {
    if (!PyUnicode_CheckExact(text.ptr()) || !PyUnicode_Check(old.ptr()) || !PyUnicode_Check(replacement.ptr())) {
        if (count == -1) return call_method(text, kReplaceName, old, replacement);
        return call_method(text, kReplaceName, old, replacement, py::int_(count));
    }
    return detail::checked_str(PyUnicode_Replace(text.ptr(), old.ptr(), replacement.ptr(), count));
}

// separator.join(items)
inline py::str join(py::handle separator, py::handle items) {
    return detail::checked_str(PyUnicode_Join(separator.ptr(), items.ptr()));
}

// a + b
inline py::str concat(py::handle a, py::handle b) { return detail::checked_str(PyUnicode_Concat(a.ptr(), b.ptr())); }

// text[start:end], with Python's reading of negative and outlying bounds.
inline py::str slice(py::handle text, Py_ssize_t start, Py_ssize_t end) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    const auto clamp = [length](Py_ssize_t i) {
        if (i < 0) i += length;
        return i < 0 ? 0 : (i > length ? length : i);
    };
    start = clamp(start);
    end = clamp(end);
    return detail::checked_str(PyUnicode_Substring(text.ptr(), start, end < start ? start : end));
}

// str(value)
inline py::str to_str(py::handle value) { return detail::checked_str(PyObject_Str(value.ptr())); }

// `a == b` for two `str` objects, without a call: the same characters
// (Python stores every text in its narrowest kind, so equal texts share it).
inline bool same_text(PyObject* a, PyObject* b) {
    if (a == b) return true;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<std::size_t>(n) * PyUnicode_KIND(a)) == 0;
}

// Python's printf-style formatting (PyUnicode_FromFormat): %s takes UTF-8
// text, %S and %R Python objects, %U a Python string.
template <typename... A>
py::str format(const char* pattern, A... args) {
    return detail::checked_str(PyUnicode_FromFormat(pattern, args...));
}

}  // namespace tidyrig::core
