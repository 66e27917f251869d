// The host type of C++-bodied functions. It behaves as the host's own
// functions do where plug-ins and tools look: it binds as a method on a class,
// has a name, qualified name, module and documentation, a text signature for
// `inspect`, a repr naming it, a `__dict__`, and pickles by reference.
#include <cstdio>

#include "function_record.hpp"

#include <structmember.h>
#include "tidyrig/core/errors.hpp"

namespace tidyrig::core {
namespace {

// The object layout: the vectorcall slot sits where tp_vectorcall_offset points, and `rec` is
// owned by the object and deleted in dealloc.
struct FunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    FunctionRecord* rec;
    PyObject* module;    // __module__
    PyObject* name;      // __name__
    PyObject* qualname;  // __qualname__
    PyObject* dict;      // __dict__
};

FunctionObject* as_function(PyObject* self) { return reinterpret_cast<FunctionObject*>(self); }

// Copies each keyword name as UTF-8 text, in call order, for Signature::bind; a call with no
// keywords has null `kwnames` and gets an empty vector. For example, f(1, x=2) gives ('x',), so
// the vector is {"x"}.
std::vector<std::string> keyword_names(PyObject* kwnames) {
    std::vector<std::string> out;
    if (!kwnames) return out;
    const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.emplace_back(PyUnicode_AsUTF8(PyTuple_GET_ITEM(kwnames, i)));
    return out;
}

// PyVectorcall_NARGS strips the offset flag from `nargsf`. A failed binding raises TypeError with
// bind's message, and C++ exceptions from the body are turned into Python errors by
// translate_errors.
PyObject* call(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    const FunctionRecord& rec = *as_function(self)->rec;
    const auto nargs = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
    return translate_errors([&]() -> PyObject* {
        std::string error;
        const auto binding = rec.sig.bind(nargs, keyword_names(kwnames), error);
        if (!binding) throw py::type_error(error);
        const Args a(rec, args, nargs, kwnames, *binding);
        py::object result = rec.body(a);
        // A null object from the body reads as None, as a Python function without a return does.
        return result ? result.release().ptr() : py::none().release().ptr();
    });
}

// Names may still be null if creation failed partway, hence the X forms.
void dealloc(PyObject* self) {
    FunctionObject* f = as_function(self);
    delete f->rec;
    Py_XDECREF(f->module);
    Py_XDECREF(f->name);
    Py_XDECREF(f->qualname);
    Py_XDECREF(f->dict);
    Py_TYPE(self)->tp_free(self);
}

// Found on a class: the function itself; on an object: a bound method.
PyObject* descr_get(PyObject* self, PyObject* obj, PyObject*) {
    // No instance means the lookup was on the class, so the function comes back unbound.
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject* repr(PyObject* self) {
    // 32 bytes hold the %p text of any 64-bit pointer.
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<void*>(self));
    return PyUnicode_FromFormat("<function %U at %s>", as_function(self)->qualname, address);
}

PyObject* get_doc(PyObject* self, void*) {
    const std::string& doc = as_function(self)->rec->doc;
    // An empty doc reads as None, as for a function without a docstring.
    if (doc.empty()) Py_RETURN_NONE;
    return PyUnicode_FromStringAndSize(doc.data(), static_cast<Py_ssize_t>(doc.size()));
}

PyObject* get_text_signature(PyObject* self, void*) {
    const std::string text = as_function(self)->rec->sig.text_signature();
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Pickled by reference: the module and the qualified name find it again.
PyObject* reduce(PyObject* self, PyObject*) {
    // A string from __reduce__ makes pickle store a global reference, found again through
    // __module__ and this name.
    Py_INCREF(as_function(self)->qualname);
    return as_function(self)->qualname;
}

PyGetSetDef getset[] = {
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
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

PyTypeObject* function_type() {
    // Built once, on the first call; the refcount is set by hand because the static type is never
    // freed.
    static PyTypeObject type = [] {
        PyTypeObject t{};
        Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
        t.tp_name = "tidyrig.compiled_function";
        t.tp_basicsize = sizeof(FunctionObject);
        t.tp_dealloc = dealloc;
        t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
        t.tp_repr = repr;
        t.tp_call = PyVectorcall_Call;
        // METHOD_DESCRIPTOR lets method calls pass the instance as the first argument without
        // building a bound method.
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
        t.tp_methods = methods;
        t.tp_members = members;
        t.tp_getset = getset;
        t.tp_descr_get = descr_get;
        t.tp_dictoffset = offsetof(FunctionObject, dict);
        return t;
    }();
    // PyType_Ready runs once; if it failed, this and each later call throw.
    static const bool ready = PyType_Ready(&type) == 0;
    if (!ready) throw py::error_already_set();
    return &type;
}

}  // namespace

py::object new_function_object(std::unique_ptr<FunctionRecord> rec, const std::string& module) {
    PyTypeObject* type = function_type();
    // If this fails, `rec` is still held by the unique_ptr and freed on the throw.
    auto* f = PyObject_New(FunctionObject, type);
    if (!f) throw py::error_already_set();
    f->vectorcall = call;
    f->dict = nullptr;
    f->module = PyUnicode_FromString(module.c_str());
    f->name = PyUnicode_FromString(rec->sig.name().c_str());
    f->qualname = PyUnicode_FromString(rec->sig.qualname().c_str());
    // Ownership moves to the object before the names are checked, so dealloc frees the record from
    // here on.
    f->rec = rec.release();
    // `out` holds the only reference: a throw on the next line drops it and runs dealloc, which
    // frees the record and whichever names were made.
    py::object out = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
    if (!f->module || !f->name || !f->qualname) throw py::error_already_set();
    return out;
}

}  // namespace tidyrig::core
