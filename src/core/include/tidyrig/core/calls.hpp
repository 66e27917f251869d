// Calls into Python the way its own bytecode makes them: through
// vectorcall, with no argument tuple, no keyword mapping and (for methods)
// no bound-method object. Arguments are anything `py::handle` takes
// (`py::object`, `py::handle`, `PyObject*`); they are borrowed.
//
//   call(fn, a, b)                          fn(a, b)
//   call(fn, kKeywords, a, b, c)            fn(a, b=..., c=...): the last
//                                           kKeywords.size() values are keywords
//   call_method(obj, kName, a)              obj.name(a)
//   call_method(obj, kName, kKeywords, ...) obj.name(..., k=...)
#pragma once

#include <cstddef>

#include <pybind11/pybind11.h>

#include "tidyrig/core/names.hpp"

namespace tidyrig::core {
namespace py = pybind11;

// The new reference a C API call returned, owned; its error (a null
// result) thrown as the Python error it set.
inline py::object checked(PyObject* result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

namespace detail {

template <typename T>
PyObject* raw(const T& value) {
    return py::handle(value).ptr();
}

// The first slot stays free, so that the callee may use it (Python's
// PY_VECTORCALL_ARGUMENTS_OFFSET convention).
constexpr std::size_t vectorcall_args(std::size_t n) { return n | PY_VECTORCALL_ARGUMENTS_OFFSET; }

}  // namespace detail

template <typename... A>
py::object call(py::handle fn, const A&... args) {
    PyObject* argv[] = {nullptr, detail::raw(args)...};
    return checked(PyObject_Vectorcall(fn.ptr(), argv + 1, detail::vectorcall_args(sizeof...(A)), nullptr));
}

template <std::size_t N, typename... A>
py::object call(py::handle fn, const Keywords<N>& keywords, const A&... args) {
    static_assert(sizeof...(A) >= N, "every keyword needs a value");
    PyObject* argv[] = {nullptr, detail::raw(args)...};
    return checked(
        PyObject_Vectorcall(fn.ptr(), argv + 1, detail::vectorcall_args(sizeof...(A) - N), keywords.tuple()));
}

template <typename... A>
py::object call_method(py::handle self, const Name& name, const A&... args) {
    PyObject* argv[] = {self.ptr(), detail::raw(args)...};
    return checked(
        PyObject_VectorcallMethod(name.ptr(), argv, (sizeof...(A) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

template <std::size_t N, typename... A>
py::object call_method(py::handle self, const Name& name, const Keywords<N>& keywords, const A&... args) {
    static_assert(sizeof...(A) >= N, "every keyword needs a value");
    PyObject* argv[] = {self.ptr(), detail::raw(args)...};
    return checked(PyObject_VectorcallMethod(name.ptr(), argv, (sizeof...(A) + 1 - N) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                             keywords.tuple()));
}

// obj.name / obj.name = value / getattr(obj, name, default), by interned name.
inline py::object getattr(py::handle obj, const Name& name) { return checked(PyObject_GetAttr(obj.ptr(), name.ptr())); }
inline void setattr(py::handle obj, const Name& name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

}  // namespace tidyrig::core
