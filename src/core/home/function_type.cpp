// The Python type of C++-bodied functions, one for the process. It behaves as
// Python's own functions do where plug-ins and tools look: it binds as a
// method on a class, has a name, qualified name, module and documentation, a
// text signature for `inspect`, the attributes introspection reads from
// functions (`__code__`, `__defaults__`, `__globals__`, ...), a repr naming
// it, a `__dict__`, weak references, and pickles by reference. Calls go to the
// call path of the module that made the function.
#include <cstdio>
#include <memory>
#include <string>

#include "home.hpp"

#include <structmember.h>
#include "tidyrig/core/errors.hpp"

namespace tidyrig::core {
namespace {

struct FunctionObject {
    FunctionHead head;      // the call path and the record, read by the modules
    PyObject* module;       // __module__
    PyObject* name;         // __name__
    PyObject* qualname;     // __qualname__
    PyObject* dict;         // __dict__
    PyObject* weakrefs;     // weak references to the function
    PyObject* code;         // __code__, made when first read
    PyObject* annotations;  // __annotations__, made when first read
    PyObject* defaults;     // __defaults__ once set; else read from the parameters
    PyObject* kwdefaults;   // __kwdefaults__ once set; likewise
};

FunctionObject* as_function(PyObject* self) { return reinterpret_cast<FunctionObject*>(self); }
const FunctionRecord& record_of(PyObject* self) { return *as_function(self)->head.rec; }

PyObject* new_ref(PyObject* o) {
    Py_INCREF(o);
    return o;
}

// What can refer back to the function (its __dict__, defaults and
// annotations, the defaults its record holds) is visited by the collector,
// so a cycle through them is freed.
int traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_function(self);
    Py_VISIT(f->dict);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->code);
    if (f->head.rec)
        for (const py::object& value : f->head.rec->defaults) Py_VISIT(value.ptr());
    return 0;
}

// Breaks a cycle as Python does for its functions: the members go, the
// function stays callable (the record's defaults go too, so a parameter
// that had one is then required).
int clear(PyObject* self) {
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->code);
    if (f->head.rec)
        for (py::object& value : f->head.rec->defaults) py::object dropped = std::move(value);
    return 0;
}

void dealloc(PyObject* self) {
    FunctionObject* f = as_function(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    clear(self);
    delete f->head.rec;
    Py_XDECREF(f->module);
    Py_XDECREF(f->name);
    Py_XDECREF(f->qualname);
    Py_TYPE(self)->tp_free(self);
}

// Found on a class: the function itself; on an object: a bound method.
PyObject* descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject* repr(PyObject* self) {
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<void*>(self));
    return PyUnicode_FromFormat("<function %U at %s>", as_function(self)->qualname, address);
}

PyObject* get_doc(PyObject* self, void*) {
    const std::string& doc = record_of(self).doc;
    if (doc.empty()) Py_RETURN_NONE;
    return PyUnicode_FromStringAndSize(doc.data(), static_cast<Py_ssize_t>(doc.size()));
}

PyObject* get_text_signature(PyObject* self, void*) {
    return translate_errors([&]() -> PyObject* {
        const std::string text = record_of(self).sig.text_signature();
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    });
}

// Introspection checks for functions by type (`isinstance(f,
// types.FunctionType)`, as `inspect.isfunction` and `unittest.mock` do);
// Python's isinstance also accepts an object whose `__class__` names the type.
PyObject* get_class(PyObject*, void*) { return new_ref(reinterpret_cast<PyObject*>(&PyFunction_Type)); }

// A code object with this function's parameters, names and flags (what
// tools read from `__code__`); its body does nothing.
PyObject* get_code(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    if (!f->code) {
        f->code = translate_errors([&]() -> PyObject* {
            const FunctionRecord& rec = *f->head.rec;
            std::string params;
            bool star = false;
            std::size_t written = 0;
            for (const auto& p : rec.sig.params()) {
                if (!params.empty()) params += ", ";
                switch (p.kind) {
                    case Param::Kind::VarPositional:
                        params += "*" + p.name;
                        star = true;
                        break;
                    case Param::Kind::VarKeyword: params += "**" + p.name; break;
                    case Param::Kind::KeywordOnly:
                        if (!star) params += "*, ";
                        star = true;
                        [[fallthrough]];
                    case Param::Kind::PositionalOrKeyword: params += p.name + (p.default_text ? "=None" : ""); break;
                }
                if (++written == rec.sig.positional_only_count()) params += ", /";
            }
            const std::string name = rec.sig.name();
            const std::string text = "def " + name + "(" + params + "):\n    pass\n";
            py::object compiled = py::reinterpret_steal<py::object>(
                Py_CompileString(text.c_str(), ("<" + rec.module + ">").c_str(), Py_file_input));
            if (!compiled) throw py::error_already_set();
            py::object code;
            for (py::handle constant : compiled.attr("co_consts"))
                if (PyCode_Check(constant.ptr())) code = py::reinterpret_borrow<py::object>(constant);
#if PY_VERSION_HEX >= 0x030B0000
            code = code.attr("replace")(py::arg("co_qualname") = py::handle(f->qualname));
#endif
            return code.release().ptr();
        });
        if (!f->code) return nullptr;
    }
    return new_ref(f->code);
}

// Settable as on Python functions (a coroutine function sets its own); what is
// set is what introspection reads, binding keeps to the parameter list.
int set_code(PyObject* self, PyObject* value, void*) {
    if (!value || !PyCode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__code__ must be set to a code object");
        return -1;
    }
    Py_XSETREF(as_function(self)->code, new_ref(value));
    return 0;
}

int set_defaults(PyObject* self, PyObject* value, void*) {
    if (value && value != Py_None && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    Py_XSETREF(as_function(self)->defaults, new_ref(value ? value : Py_None));
    return 0;
}

int set_kwdefaults(PyObject* self, PyObject* value, void*) {
    if (value && value != Py_None && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(as_function(self)->kwdefaults, new_ref(value ? value : Py_None));
    return 0;
}

PyObject* get_defaults(PyObject* self, void*) {
    if (as_function(self)->defaults) return new_ref(as_function(self)->defaults);
    return translate_errors([&]() -> PyObject* {
        const FunctionRecord& rec = record_of(self);
        py::list out;
        for (std::size_t i = 0; i < rec.sig.positional_count(); ++i)
            if (rec.defaults[i]) out.append(rec.defaults[i]);
        if (out.empty()) return new_ref(Py_None);
        return py::tuple(out).release().ptr();
    });
}

PyObject* get_kwdefaults(PyObject* self, void*) {
    if (as_function(self)->kwdefaults) return new_ref(as_function(self)->kwdefaults);
    return translate_errors([&]() -> PyObject* {
        const FunctionRecord& rec = record_of(self);
        py::dict out;
        for (std::size_t i = rec.sig.positional_count(); i < rec.sig.named_count(); ++i)
            if (rec.defaults[i]) out[rec.names[i]] = rec.defaults[i];
        if (out.empty()) return new_ref(Py_None);
        return out.release().ptr();
    });
}

PyObject* get_globals(PyObject* self, void*) {
    PyObject* module = PyImport_GetModule(as_function(self)->module);
    if (!module) return PyErr_Occurred() ? nullptr : PyDict_New();
    PyObject* dict = PyModule_Check(module) ? PyModule_GetDict(module) : nullptr;
    PyObject* out = dict ? new_ref(dict) : PyDict_New();
    Py_DECREF(module);
    return out;
}

PyObject* get_closure(PyObject*, void*) { Py_RETURN_NONE; }

PyObject* get_annotations(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    if (!f->annotations && !(f->annotations = PyDict_New())) return nullptr;
    return new_ref(f->annotations);
}

int set_annotations(PyObject* self, PyObject* value, void*) {
    if (value && value != Py_None && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    FunctionObject* f = as_function(self);
    Py_XSETREF(f->annotations, value && value != Py_None ? new_ref(value) : nullptr);
    return 0;
}

// Pickled by reference: the module and the qualified name find it again.
PyObject* reduce(PyObject* self, PyObject*) {
    Py_INCREF(as_function(self)->qualname);
    return as_function(self)->qualname;
}

PyGetSetDef getset[] = {
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__class__", get_class, nullptr, nullptr, nullptr},
    {"__code__", get_code, set_code, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__name__", T_OBJECT, offsetof(FunctionObject, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(FunctionObject, qualname), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef methods[] = {
    {"__reduce__", reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject* function_type() {
    static PyTypeObject type = [] {
        PyTypeObject t{};
        Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
        t.tp_name = "vantu.tidyrig._core.compiled_function";
        t.tp_basicsize = sizeof(FunctionObject);
        t.tp_dealloc = dealloc;
        t.tp_vectorcall_offset = offsetof(FunctionObject, head) + offsetof(FunctionHead, vectorcall);
        t.tp_repr = repr;
        t.tp_call = PyVectorcall_Call;
        t.tp_flags =
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_HAVE_GC;
        t.tp_traverse = traverse;
        t.tp_clear = clear;
        t.tp_free = PyObject_GC_Del;
        t.tp_methods = methods;
        t.tp_members = members;
        t.tp_getset = getset;
        t.tp_descr_get = descr_get;
        t.tp_dictoffset = offsetof(FunctionObject, dict);
        t.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
        return t;
    }();
    static const bool ready = PyType_Ready(&type) == 0;
    if (!ready) throw py::error_already_set();
    return &type;
}

PyObject* new_function(FunctionRecord* rec, vectorcallfunc call) {
    std::unique_ptr<FunctionRecord> owned(rec);
    PyTypeObject* type = translate_errors([] { return function_type(); });
    if (!type) return nullptr;
    auto* f = PyObject_GC_New(FunctionObject, type);
    if (!f) return nullptr;
    f->head.vectorcall = call;
    f->head.rec = nullptr;
    f->dict = nullptr;
    f->weakrefs = nullptr;
    f->code = nullptr;
    f->annotations = nullptr;
    f->defaults = nullptr;
    f->kwdefaults = nullptr;
    f->module = nullptr;
    f->name = nullptr;
    f->qualname = nullptr;
    f->head.rec = owned.release();
    PyObject* out = reinterpret_cast<PyObject*>(f);
    PyObject_GC_Track(out);
    const int named = translate_errors([&] {
        f->module = PyUnicode_FromString(f->head.rec->module.c_str());
        f->name = PyUnicode_FromString(f->head.rec->sig.name().c_str());
        f->qualname = PyUnicode_FromString(f->head.rec->sig.qualname().c_str());
        return 0;
    });
    if (named < 0 || !f->module || !f->name || !f->qualname) {
        Py_DECREF(out);
        return nullptr;
    }
    return out;
}

}  // namespace tidyrig::core
