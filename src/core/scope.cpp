// A module's globals as C++ bodies see them, and imports.
#include "tidyrig/core/scope.hpp"

#include "tidyrig/core/attributes.hpp"

namespace tidyrig::core {

Scope::Scope(py::handle module) : module_(module.inc_ref().ptr()) {
    dict_ = PyModule_GetDict(module_);  // borrowed; lives as long as the module
    name_ = py::str(module.attr("__name__"));
}

py::object Scope::operator()(const char* name) const {
    // Looked up with the error check (the text form of the lookup drops any
    // error of a key's comparison, an interrupt included).
    const auto key = py::reinterpret_steal<py::object>(PyUnicode_FromString(name));
    if (!key) throw py::error_already_set();
    if (PyObject* v = PyDict_GetItemWithError(dict_, key.ptr())) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    PyObject* builtins = PyEval_GetBuiltins();
    if (PyObject* v = builtins ? PyDict_GetItemWithError(builtins, key.ptr()) : nullptr)
        return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
}

py::object Scope::operator()(const Name& name) const {
    PyObject* key = name.ptr();
    if (PyObject* v = PyDict_GetItemWithError(dict_, key)) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    PyObject* builtins = PyEval_GetBuiltins();
    if (PyObject* v = builtins ? PyDict_GetItemWithError(builtins, key) : nullptr)
        return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
    throw py::error_already_set();
}

void Scope::set(const Name& name, py::handle value) const {
    if (PyDict_SetItem(dict_, name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

void Scope::set(const char* name, py::handle value) const {
    if (PyDict_SetItemString(dict_, name, value.ptr()) < 0) throw py::error_already_set();
}

py::module_ Scope::module() const { return py::reinterpret_borrow<py::module_>(module_); }

py::module_ import(const std::string& name) { return py::module_::import(name.c_str()); }

py::module_ import(const Name& name) {
    PyObject* module = PyImport_Import(name.ptr());
    if (!module) throw py::error_already_set();
    return py::reinterpret_steal<py::module_>(module);
}

py::object import_from(const std::string& module, const std::string& name) {
    py::module_ mod = import(module);
    if (py::object found = lookup_attr(mod, name.c_str())) return found;
    // A submodule of a package, loaded here if need be, as Python's
    // `from package import submodule` does.
    const std::string full = module + "." + name;
    py::dict modules = py::module_::import("sys").attr("modules");
    if (has_attr(mod, "__path__") && !modules.contains(full)) {
        try {
            return import(full);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ModuleNotFoundError) ||
                !getattr_or(e.value(), "name", py::none()).equal(py::str(full)))
                throw;
        }
    }
    if (modules.contains(full)) return modules[full.c_str()];

    // Python's own import reads these for the message only and takes a
    // failing read as missing; so does this.
    py::object file = py::getattr(mod, "__file__", py::none());
    // The file name is Python text (it may hold escaped bytes): formatted as such.
    py::object where = file.is_none() ? py::str("unknown location") : py::str(file);
    // Whether the module is still loading is known only from the private
    // `__spec__._initializing`, which Python's import sets and reads for
    // this text too (tests/test_python_private_members.py checks it is there).
    bool initializing = false;
    py::object spec = py::getattr(mod, "__spec__", py::none());
    if (!spec.is_none()) {
        // its truth as Python's import takes it: any value, a failing test false
        const int truth = PyObject_IsTrue(py::getattr(spec, "_initializing", py::bool_(false)).ptr());
        if (truth < 0) PyErr_Clear();
        initializing = truth == 1;
    }
    PyObject* formatted = initializing ? PyUnicode_FromFormat(
                                             "cannot import name '%s' from partially initialized module '%s' (most "
                                             "likely due to a circular import) (%S)",
                                             name.c_str(), module.c_str(), where.ptr())
                                       : PyUnicode_FromFormat("cannot import name '%s' from '%s' (%S)", name.c_str(),
                                                              module.c_str(), where.ptr());
    if (!formatted) throw py::error_already_set();
    py::object text = py::reinterpret_steal<py::object>(formatted);
    py::object error =
        py::module_::import("builtins").attr("ImportError")(text, py::arg("name") = module, py::arg("path") = file);
    PyErr_SetObject(PyExc_ImportError, error.ptr());
    throw py::error_already_set();
}

void bind_from(const Scope& scope, const std::string& module, std::initializer_list<const char*> names) {
    for (const char* n : names) scope.set(n, import_from(module, n));
}

void import_modules(const Scope& scope, std::initializer_list<const char*> names) {
    for (const char* n : names) scope.set(n, import(n));
}

void mark_infrastructure(const Scope& scope) { scope.set("__tidyrig_infra__", py::bool_(true)); }

void quiet_loggers(const Scope& scope, std::initializer_list<const char*> others) {
    scope.set("level_to_set", scope("logging").attr("WARNING"));
    scope("logger").attr("setLevel")(scope("level_to_set"));
    for (const char* n : others) scope("logging").attr("getLogger")(n).attr("setLevel")(scope("level_to_set"));
}

py::object get_logger(const std::string& name) { return py::module_::import("logging").attr("getLogger")(name); }

}  // namespace tidyrig::core
