// A module's global namespace as its C++ bodies see it. Names are looked up
// when used, as Python code does, so a name replaced in the module (by a test
// or a stand-in) is the one that is called.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "tidyrig/core/names.hpp"

namespace tidyrig::core {
namespace py = pybind11;

class Scope {
public:
    Scope() = default;
    explicit Scope(py::handle module);

    // Global lookup: the module's namespace, then the builtins; NameError when
    // neither has the name. Bodies look names up with interned `Name`s.
    py::object operator()(const Name& name) const;
    py::object operator()(const char* name) const;  // the same, from text (load steps)
    void set(const char* name, py::handle value) const;
    void set(const Name& name, py::handle value) const;
    py::module_ module() const;
    const std::string& name() const { return name_; }  // the module's import path

private:
    // The module lives for the whole process; holding raw references keeps
    // them out of static destructors that would run after Python is gone.
    PyObject* module_ = nullptr;
    PyObject* dict_ = nullptr;
    std::string name_;
};

// `import name`: the module object named (the innermost, not the top package).
py::module_ import(const std::string& name);
py::module_ import(const Name& name);
// `from module import name`, with Python's error text when the name is
// missing, including the one for a module that is still loading.
py::object import_from(const std::string& module, const std::string& name);
// Binds `from module import a, b, ...` into `scope` under the same names.
void bind_from(const Scope& scope, const std::string& module, std::initializer_list<const char*> names);

// Python's logger of that name (looked up anew each time).
py::object get_logger(const std::string& name);

// `import os, sys, ...`: binds each named module into `scope` under its name.
void import_modules(const Scope& scope, std::initializer_list<const char*> names);

// The marker that tells the framework's tools this module is the tool's own.
void mark_infrastructure(const Scope& scope);

// The module's own quiet start: `level_to_set = logging.WARNING`, then its
// `logger` and the loggers named set to that level (`logging` and `logger`
// are read from the scope).
void quiet_loggers(const Scope& scope, std::initializer_list<const char*> others);

}  // namespace tidyrig::core
