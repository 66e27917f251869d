// `f(**mapping)` for calls made from C++: Python's merge of a mapping into a
// call's keywords, and its errors.
#include "tidyrig/core/unpack_keywords.hpp"

#include "tidyrig/core/attributes.hpp"
#include "tidyrig/core/calls.hpp"
#include "tidyrig/core/errors.hpp"
#include "tidyrig/core/names.hpp"
#include "tidyrig/core/text.hpp"
#include "tidyrig/core/values.hpp"

namespace tidyrig::core {
namespace {

const Name kQualname{"__qualname__"};
const Name kModule{"__module__"};
const Name kBuiltins{"builtins"};
const Name kKeys{"keys"};

// "module.Qualname() " as Python names a callable in its call errors (its
// str() when it has no qualified name); nothing for no callee.
py::object callee_prefix(py::handle callee) {
    if (!callee) return py::str("");
    py::object qualname = lookup_attr(callee, kQualname);
    if (!qualname) return concat(to_str(callee), py::str(" "));
    py::object module = lookup_attr(callee, kModule);
    if (module && !module.is_none() && check(PyObject_RichCompareBool(module.ptr(), kBuiltins.ptr(), Py_NE)))
        return format("%S.%S() ", module.ptr(), qualname.ptr());
    return format("%S() ", qualname.ptr());
}

[[noreturn]] void type_error(const py::object& text) { raise(call(PyExc_TypeError, text)); }

[[noreturn]] void given_twice(py::handle key, py::handle callee) {
    type_error(format("%Ugot multiple values for keyword argument '%S'", callee_prefix(callee).ptr(), key.ptr()));
}

// Throws the error a call of Python's C interface left, as an error of the
// merge. Before 3.12 Python takes a KeyError that C code set with one
// argument (the error's value is still its argument tuple: a dict's [] for a
// missing key) for a keyword given twice, the argument the keyword, wherever
// in the merge it came from: keys(), their iteration, a key's hash or a
// value's read. Only the raw error tells it, so each call of the merge comes
// here before the error is thrown (a thrown error is normalized).
[[noreturn]] void merge_error(py::handle callee) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        if (value && PyTuple_Check(value) && PyTuple_GET_SIZE(value) == 1) {
            const py::object args = py::reinterpret_steal<py::object>(value);
            Py_XDECREF(type);
            Py_XDECREF(traceback);
            given_twice(PyTuple_GET_ITEM(args.ptr(), 0), callee);
        }
        PyErr_Restore(type, value, traceback);
    }
#else
    (void)callee;
#endif
    throw py::error_already_set();
}

// A new reference a call of the merge returned, owned; its error thrown as
// the merge's.
py::object merged(PyObject* result, py::handle callee) {
    if (!result) merge_error(callee);
    return py::reinterpret_steal<py::object>(result);
}

// Refuses a key the keywords hold already; Python checks it before it reads
// the key's value.
void refuse_twice_given(const py::dict& keywords, py::handle key, py::handle callee) {
    const int holds = PyDict_Contains(keywords.ptr(), key.ptr());
    if (holds < 0) merge_error(callee);
    if (holds == 1) given_twice(key, callee);
}

// `mapping.keys()` read to its end, as Python reads it before any value: the
// list itself when keys() gives one, its items in a new list otherwise.
py::object all_keys(py::handle mapping, py::handle callee) {
    py::object keys = merged(PyObject_CallMethodObjArgs(mapping.ptr(), kKeys.ptr(), nullptr), callee);
    if (PyList_CheckExact(keys.ptr())) return keys;
    PyObject* iterator = PyObject_GetIter(keys.ptr());
    if (!iterator) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) merge_error(callee);
        PyErr_Clear();
        type_error(format("%.200s.keys() returned a non-iterable (type %.200s)", Py_TYPE(mapping.ptr())->tp_name,
                          Py_TYPE(keys.ptr())->tp_name));
    }
    const py::object held = py::reinterpret_steal<py::object>(iterator);
    return merged(PySequence_List(iterator), callee);
}

void merge(py::dict& keywords, py::handle mapping, py::handle callee) {
    // A dict that keeps dict's own iteration is read directly, whatever its
    // keys() says, as Python reads it: from a copy, as the keys' own code
    // (their comparison) may change the original.
    if (PyDict_Check(mapping.ptr()) && Py_TYPE(mapping.ptr())->tp_iter == PyDict_Type.tp_iter) {
        const py::object entries = checked(PyDict_Copy(mapping.ptr()));
        Py_ssize_t pos = 0;
        PyObject *key = nullptr, *value = nullptr;
        while (PyDict_Next(entries.ptr(), &pos, &key, &value)) {
            refuse_twice_given(keywords, key, callee);
            if (PyDict_SetItem(keywords.ptr(), key, value) < 0) merge_error(callee);
        }
        return;
    }
    // Every key first, then the values in their order (a list keys() gave is
    // walked as it stands, changes made meanwhile included).
    for (py::handle key : all_keys(mapping, callee)) {
        refuse_twice_given(keywords, key, callee);
        py::object value = merged(PyObject_GetItem(mapping.ptr(), key.ptr()), callee);
        if (PyDict_SetItem(keywords.ptr(), key.ptr(), value.ptr()) < 0) merge_error(callee);
    }
}

}  // namespace

void unpack_keywords(py::dict& keywords, py::handle mapping, py::handle callee) {
    try {
        merge(keywords, mapping, callee);
    } catch (py::error_already_set& e) {
        // Python words any AttributeError of the merge so, and drops it.
        if (e.matches(PyExc_AttributeError))
            type_error(format("%Uargument after ** must be a mapping, not %.200s", callee_prefix(callee).ptr(),
                              Py_TYPE(mapping.ptr())->tp_name));
#if PY_VERSION_HEX >= 0x030C0000
        // From 3.12 on Python takes any KeyError of the merge that holds one
        // argument for a keyword given twice, that argument the keyword.
        if (e.matches(PyExc_KeyError)) {
            const py::object args = py::reinterpret_steal<py::object>(PyException_GetArgs(e.value().ptr()));
            if (PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) == 1)
                given_twice(PyTuple_GET_ITEM(args.ptr(), 0), callee);
        }
#endif
        throw;
    }
    // What the call itself checks, over all of its keywords.
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(keywords.ptr(), &pos, &key, &value))
        if (!PyUnicode_Check(key)) type_error(py::str("keywords must be strings"));
}

}  // namespace tidyrig::core
