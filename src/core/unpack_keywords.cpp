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

// Refuses a key the keywords hold already; Python checks it before it reads
// the key's value.
void refuse_twice_given(const py::dict& keywords, py::handle key, py::handle callee) {
    if (check(PyDict_Contains(keywords.ptr(), key.ptr())))
        type_error(format("%Ugot multiple values for keyword argument '%S'", callee_prefix(callee).ptr(), key.ptr()));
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
            check(PyDict_SetItem(keywords.ptr(), key, value));
        }
        return;
    }
    for (py::handle key : call_method(mapping, kKeys)) {
        refuse_twice_given(keywords, key, callee);
        py::object value = checked(PyObject_GetItem(mapping.ptr(), key.ptr()));
        check(PyDict_SetItem(keywords.ptr(), key.ptr(), value.ptr()));
    }
}

}  // namespace

void unpack_keywords(py::dict& keywords, py::handle mapping, py::handle callee) {
    try {
        merge(keywords, mapping, callee);
    } catch (py::error_already_set& e) {
        // Python words any AttributeError of the merge so, and drops it.
        if (!e.matches(PyExc_AttributeError)) throw;
        type_error(format("%Uargument after ** must be a mapping, not %s", callee_prefix(callee).ptr(),
                          Py_TYPE(mapping.ptr())->tp_name));
    }
    // What the call itself checks, over all of its keywords.
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(keywords.ptr(), &pos, &key, &value))
        if (!PyUnicode_Check(key)) type_error(py::str("keywords must be strings"));
}

}  // namespace tidyrig::core
