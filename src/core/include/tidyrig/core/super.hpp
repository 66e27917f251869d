// Calls to a base class from a C++ body: what `super()` gives a method
// written in Python, without a super object or a bound method per call.
#pragma once

#include <cstddef>
#include <memory>

#include <pybind11/pybind11.h>

#include "tidyrig/core/calls.hpp"
#include "tidyrig/core/names.hpp"

namespace tidyrig::core {
namespace py = pybind11;

// The class a method belongs to, filled in once `make_class` has built it:
// what `super()` reads from the `__class__` cell of a method written in Python.
using ClassCell = std::shared_ptr<py::object>;
inline ClassCell class_cell() { return std::make_shared<py::object>(); }

// `super(cls, self)` for the class in the cell.
py::object super(const ClassCell& cls, py::handle self);

// What `super(cls, self).name` finds: the member of the first class after
// `cls` in the order of `type(self)` that has it. A member whose type binds
// as Python's functions do (`takes_self`) comes unbound, to be called with
// `self` first; any other descriptor comes bound through its `__get__` with
// (self, type(self)); a plain value comes as it is. Everything else (a class
// as `self`, a missing member, `__class__`) goes through a super object, so
// errors and texts are Python's own (TypeError when `self` is not an
// instance of `cls`, AttributeError when nothing has the name).
struct SuperMember {
    py::object member;
    bool takes_self = false;
};
SuperMember find_super_member(const ClassCell& cls, py::handle self, const Name& name);

// `super(cls, self).name`
py::object super_getattr(const ClassCell& cls, py::handle self, const Name& name);

// The function `super(cls, self).name` would bind, when it takes `self`
// first; else null.
py::object super_function(const ClassCell& cls, py::handle self, const Name& name);

// `super().name(args...)` (with the keyword form of `call`).
template <typename... A>
py::object call_super(const ClassCell& cls, py::handle self, const Name& name, const A&... args) {
    const SuperMember found = find_super_member(cls, self, name);
    if (!found.takes_self) return call(found.member, args...);
    PyObject* argv[] = {nullptr, self.ptr(), detail::raw(args)...};
    return checked(
        PyObject_Vectorcall(found.member.ptr(), argv + 1, detail::vectorcall_args(sizeof...(A) + 1), nullptr));
}

template <std::size_t N, typename... A>
py::object call_super(const ClassCell& cls, py::handle self, const Name& name, const Keywords<N>& keywords,
                      const A&... args) {
    const SuperMember found = find_super_member(cls, self, name);
    if (!found.takes_self) return call(found.member, keywords, args...);
    PyObject* argv[] = {nullptr, self.ptr(), detail::raw(args)...};
    return checked(PyObject_Vectorcall(found.member.ptr(), argv + 1, detail::vectorcall_args(sizeof...(A) + 1 - N),
                                       keywords.tuple()));
}

}  // namespace tidyrig::core
