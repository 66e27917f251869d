// The cleaner classes' metaclass (TidyrigFactory) and the cleaner base (BaseCleaner).
#include "bases.hpp"

namespace tidyrig::bases {
namespace {

const char* const kFactoryDoc =
    "Metaclass of the cleaner classes.\n"
    "\n"
    "Constructing a cleaner class with the keyword `class` builds the class it\n"
    "names instead, which must derive from the class called on; the other\n"
    "arguments reach that class's constructor.\n";

const char* const kCleanerDoc =
    "Base of every cleaner plug-in.\n"
    "\n"
    "Each constructor keyword becomes a member of the same name; plug-ins\n"
    "override `clean`.\n";

const core::Name kDunderCall{"__call__"};

// `type.__call__(klass, *args, **kwargs)`: allocation, then `__init__`, so
// the factory is not entered a second time. Python's own slot is called
// directly for a type; anything else goes through `type.__call__`, which
// refuses it with Python's text.
py::object construct(py::handle klass, py::handle args, py::handle kwargs) {
    PyObject* kw = PyDict_GET_SIZE(kwargs.ptr()) ? kwargs.ptr() : nullptr;
    if (PyType_Check(klass.ptr())) return core::checked(PyType_Type.tp_call(klass.ptr(), args.ptr(), kw));
    py::object call = core::getattr(core::type_type(), kDunderCall);
    py::object full = py::reinterpret_steal<py::object>(PySequence_Concat(py::make_tuple(klass).ptr(), args.ptr()));
    if (!full) throw py::error_already_set();
    return core::checked(PyObject_Call(call.ptr(), full.ptr(), kw));
}

// The keyword `class` among a call's extra keywords (borrowed), or null.
PyObject* class_keyword(const core::Args& a) {
    PyObject* found = nullptr;
    a.for_each_extra_keyword([&](PyObject* name, PyObject* value) {
        if (!found && (name == kClass.ptr() || PyUnicode_Compare(name, kClass.ptr()) == 0)) found = value;
    });
    return found;
}

}  // namespace

py::object make_tidyrig_factory(const Scope& g) {
    const std::string mod = g.name();
    py::dict ns;
    ns["__doc__"] = kFactoryDoc;
    ns["__call__"] = core::method(
        {mod, "TidyrigFactory.__call__", "cls, /, *args, **kwargs"}, [](const core::Args& a, py::handle cls) {
            py::handle klass = cls;
            if (PyObject* wanted = class_keyword(a)) {
                const int derived = PyObject_IsSubclass(wanted, cls.ptr());
                core::check(derived);
                if (!derived) {
                    PyErr_Format(PyExc_TypeError, "'%S' is not a subclass of class '%S'", wanted, cls.ptr());
                    throw py::error_already_set();
                }
                klass = wanted;
            }
            // One mapping for the constructor, without `class`; a
            // definition the caller expanded stays untouched.
            py::dict kwargs;
            a.for_each_extra_keyword([&](PyObject* name, PyObject* value) {
                if (name == kClass.ptr() || PyUnicode_Compare(name, kClass.ptr()) == 0) return;
                core::check(PyDict_SetItem(kwargs.ptr(), name, value));
            });
            return construct(klass, a.varargs(), kwargs);
        });
    return core::make_class(mod, "TidyrigFactory", py::make_tuple(core::type_type()), ns);
}

py::object make_base_cleaner(const Scope& g, py::handle factory) {
    const std::string mod = g.name();
    py::dict ns;
    ns["__doc__"] = kCleanerDoc;
    ns["__init__"] =
        core::method({mod, "BaseCleaner.__init__", "self, /, **kwargs"}, [](const core::Args& a, py::handle self) {
            a.for_each_extra_keyword(
                [&](PyObject* name, PyObject* value) { core::check(PyObject_SetAttr(self.ptr(), name, value)); });
        });
    ns["clean"] = core::method({mod, "BaseCleaner.clean", "self, device",
                                "Cleans one device. The base does nothing; cleaner plug-ins implement it."},
                               [](py::handle, py::handle) {});
    return core::make_class(mod, "BaseCleaner", py::make_tuple(core::object_type()), ns,
                            py::reinterpret_borrow<py::object>(factory));
}

}  // namespace tidyrig::bases
