// Base-class lookups as Python's super objects make them.
#include "tidyrig/core/super.hpp"

#include "tidyrig/core/callable.hpp"

namespace tidyrig::core {
namespace {

const Name kClassAttribute{"__class__"};

// A class's own namespace, borrowed, or held in `keep` where it must be: from
// 3.12 on a static built-in type (object, list) keeps it per interpreter and
// its `tp_dict` is null.
PyObject* own_dict(PyObject* cls, py::object& keep) {
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
#if PY_VERSION_HEX >= 0x030C0000
    if (!type->tp_dict) {
        keep = py::reinterpret_steal<py::object>(PyType_GetDict(type));
        return keep.ptr();
    }
#else
    (void)keep;
#endif
    return type->tp_dict;
}

// The member as a super object in instance mode finds and binds it, or
// nothing when the super object must answer itself.
bool find_fast(PyObject* cls, PyObject* self, PyObject* name, SuperMember& out) {
    // A class as `self` (class mode, metaclasses) and objects that claim
    // another `__class__` keep to the super object's own rules.
    if (!cls || !PyType_Check(cls) || PyType_Check(self) || name == kClassAttribute.ptr()) return false;
    PyTypeObject* start = Py_TYPE(self);
    PyObject* mro = start->tp_mro;
    if (!mro) return false;
    const Py_ssize_t n = PyTuple_GET_SIZE(mro);
    // The last class (object) needs no look: nothing follows it.
    Py_ssize_t i = 0;
    while (i + 1 < n && PyTuple_GET_ITEM(mro, i) != cls) ++i;
    if (PyTuple_GET_ITEM(mro, i) != cls || ++i >= n) return false;
    // The order may be replaced while a dictionary is searched.
    const py::object keep = py::reinterpret_borrow<py::object>(mro);
    for (; i < n; ++i) {
        py::object held;
        PyObject* dict = own_dict(PyTuple_GET_ITEM(mro, i), held);
        if (!dict) return false;
        PyObject* found = PyDict_GetItemWithError(dict, name);
        if (!found) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        out.member = py::reinterpret_borrow<py::object>(found);
        if (PyType_HasFeature(Py_TYPE(found), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
            // Its type promises that descr.__get__(self, T)(*a) is descr(self, *a).
            out.takes_self = true;
        } else if (descrgetfunc get = Py_TYPE(found)->tp_descr_get) {
            out.member = checked(get(found, self, reinterpret_cast<PyObject*>(start)));
        }
        return true;
    }
    return false;
}

}  // namespace

py::object super(const ClassCell& cls, py::handle self) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PySuper_Type))(*cls, self);
}

SuperMember find_super_member(const ClassCell& cls, py::handle self, const Name& name) {
    SuperMember out;
    if (find_fast(cls->ptr(), self.ptr(), name.ptr(), out)) return out;
    out.member = getattr(super(cls, self), name);
    out.takes_self = false;
    return out;
}

py::object super_getattr(const ClassCell& cls, py::handle self, const Name& name) {
    SuperMember found = find_super_member(cls, self, name);
    descrgetfunc get = Py_TYPE(found.member.ptr())->tp_descr_get;
    if (!found.takes_self || !get) return std::move(found.member);
    return checked(get(found.member.ptr(), self.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))));
}

py::object super_function(const ClassCell& cls, py::handle self, const Name& name) {
    SuperMember found;
    if (find_fast(cls->ptr(), self.ptr(), name.ptr(), found) && found.takes_self) return std::move(found.member);
    return {};
}

py::object call_super_forwarding(const ClassCell& cls, py::handle self, const Name& name, const Args& a) {
    const SuperMember found = find_super_member(cls, self, name);
    return found.takes_self ? a.forward(found.member, self) : a.forward(found.member);
}

}  // namespace tidyrig::core
