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

// `type.__call__` (allocation, then `__init__`), so the factory is not
// entered a second time; it also refuses a class-like object that is no type.
py::object construct(py::handle klass, const py::tuple& args, const py::dict& kwargs) {
    return core::type_type().attr("__call__")(klass, *args, **kwargs);
}

}  // namespace

py::object make_tidyrig_factory(const Scope& g) {
    const std::string mod = g.name();
    py::dict ns;
    ns["__doc__"] = kFactoryDoc;
    ns["__call__"] = core::method({mod, "TidyrigFactory.__call__", "cls, *args, **kwargs"}, [](const core::Args& a) {
        py::object cls = a["cls"];
        py::object klass = cls;
        // varkw() is the factory's own mapping: taking `class` out of it
        // leaves a definition the caller expanded untouched.
        py::dict kwargs = a.varkw();
        if (kwargs.contains("class")) {
            py::object wanted = kwargs["class"];
            const int derived = PyObject_IsSubclass(wanted.ptr(), cls.ptr());
            if (derived < 0) throw py::error_already_set();
            if (!derived) {
                PyErr_Format(PyExc_TypeError, "'%S' is not a subclass of class '%S'", wanted.ptr(), cls.ptr());
                throw py::error_already_set();
            }
            if (PyDict_DelItemString(kwargs.ptr(), "class") < 0) throw py::error_already_set();
            klass = wanted;
        }
        return construct(klass, a.varargs(), kwargs);
    });
    return core::make_class(mod, "TidyrigFactory", py::make_tuple(core::type_type()), ns);
}

py::object make_base_cleaner(const Scope& g, py::handle factory) {
    const std::string mod = g.name();
    py::dict ns;
    ns["__doc__"] = kCleanerDoc;
    ns["__init__"] = core::method({mod, "BaseCleaner.__init__", "self, **kwargs"}, [](const core::Args& a) {
        py::object self = a["self"];
        for (auto item : a.varkw()) py::setattr(self, item.first, item.second);
        return py::object(py::none());
    });
    ns["clean"] = core::method({mod, "BaseCleaner.clean", "self, device",
                                "Cleans one device. The base does nothing; cleaner plug-ins implement it."},
                               [](const core::Args&) { return py::object(py::none()); });
    return core::make_class(mod, "BaseCleaner", py::make_tuple(core::object_type()), ns,
                            py::reinterpret_borrow<py::object>(factory));
}

}  // namespace tidyrig::bases
