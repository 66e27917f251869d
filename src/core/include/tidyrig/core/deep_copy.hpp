// Deep copies of nested data, with Python's `copy.deepcopy` semantics.
//
// Plain dicts, lists and tuples and the immutable scalars are copied here;
// every other object (subclasses of dict and list included) goes to
// Python's `copy.deepcopy`, sharing one memo with this walk: an object met
// twice is copied once, and the copy is shared in the same places.
#pragma once

#include <unordered_map>
#include <vector>

#include <pybind11/pybind11.h>

namespace tidyrig::core {
namespace py = pybind11;

// One copy operation: copies made through the same object share the memo, as
// calls of `copy.deepcopy(x, memo)` with one memo do.
class DeepCopier {
public:
    DeepCopier() = default;
    DeepCopier(const DeepCopier&) = delete;
    DeepCopier& operator=(const DeepCopier&) = delete;

    py::object copy(py::handle value);

private:
    // New reference, or null with the error set (deep data: RecursionError).
    PyObject* copy_ref(PyObject* value);
    PyObject* copy_dict(PyObject* value);
    PyObject* copy_list(PyObject* value);
    PyObject* copy_tuple(PyObject* value);
    PyObject* copy_by_python(PyObject* value);
    PyObject* memo_get(PyObject* original);  // borrowed, or null
    bool memo_put(PyObject* original, PyObject* copy);
    bool switch_to_python_memo();

    // While only this walk has copied, the memo is a C++ map; once Python
    // is asked for a copy it becomes Python's own memo mapping (id to copy,
    // and the keep-alive list under the memo's own id), kept up to date from
    // then on, so that both sides see every copy.
    std::unordered_map<PyObject*, PyObject*> memo_;
    std::vector<py::object> kept_;  // originals and copies of memo_
    py::object python_memo_;
    py::object python_deepcopy_;
};

// `copy.deepcopy(value)`.
py::object deep_copy(py::handle value);

}  // namespace tidyrig::core
