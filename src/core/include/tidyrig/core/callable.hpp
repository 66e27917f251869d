// Python callables whose bodies are C++. Each one behaves as a host function:
// it has a text signature (so argument inspection works), checks its
// arguments with the host's own messages, and binds `self` when it is placed
// in a class namespace.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include "tidyrig/core/signature.hpp"

namespace tidyrig::core {
namespace py = pybind11;

struct FunctionRecord;

// The arguments of one call, bound to the parameter list. Valid only during
// the call.
class Args {
public:
    Args(const FunctionRecord& rec, PyObject* const* args, std::size_t nargs, PyObject* kwnames,
         const Binding& binding);
    // Value of a named parameter: the argument given, else its default.
    py::object operator[](const char* name) const;
    py::tuple varargs() const;  // *args
    py::dict varkw() const;     // **kwargs, a new mapping owned by the callee

private:
    std::size_t index(const char* name) const;
    const FunctionRecord& rec_;
    PyObject* const* args_;
    std::size_t nargs_;
    PyObject* kwnames_;
    const Binding& binding_;
};

using Body = std::function<py::object(const Args&)>;

struct FunctionSpec {
    FunctionSpec(std::string module_, std::string qualname_, std::string params_, std::string doc_ = {},
                 std::map<std::string, py::object> defaults_ = {})
        : module(std::move(module_)),
          qualname(std::move(qualname_)),
          params(std::move(params_)),
          doc(std::move(doc_)),
          defaults(std::move(defaults_)) {}
    std::string module;    // __module__ of the function
    std::string qualname;  // "name" or "Class.name"; used in argument errors
    std::string params;    // Python parameter list, e.g. "self, device, *, limit=None"
    std::string doc;       // documentation text, may be empty
    // Defaults that are not literals (read at creation), by parameter name.
    std::map<std::string, py::object> defaults;
};

// A function. Like the host's functions it binds as a method when it is an
// attribute of a class, and pickles by reference (module and qualname).
py::object function(const FunctionSpec& spec, Body body);
// The same, for a class namespace (`self` first in `params`).
py::object method(const FunctionSpec& spec, Body body);
// The host's `property` over the given accessors (`fset` may be none).
py::object property(py::object fget, py::object fset = py::none(), const std::string& doc = "");

// The class a method belongs to, filled in once `make_class` has built it:
// what `super()` reads from the `__class__` cell of a method written in Python.
using ClassCell = std::shared_ptr<py::object>;
inline ClassCell class_cell() { return std::make_shared<py::object>(); }
// `super(cls, self)` for the class in the cell.
py::object super(const ClassCell& cls, py::handle self);

// A class built the way a `class` statement builds it: metaclass(name, bases,
// namespace). `__module__` and `__qualname__` are filled in when missing.
py::object make_class(const std::string& module, const std::string& name, py::tuple bases, py::dict ns,
                      py::object metaclass = py::none());

}  // namespace tidyrig::core
