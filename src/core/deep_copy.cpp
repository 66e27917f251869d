// Deep copies of nested data: plain containers and scalars here, everything
// else through Python's `copy.deepcopy` with the same memo.
#include "tidyrig/core/deep_copy.hpp"

#include <new>

#include "tidyrig/core/recursion_guard.hpp"

namespace tidyrig::core {
namespace {

// Immutable values Python hands back as they are.
bool is_atomic(PyObject* v) {
    return v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) ||
           PyUnicode_CheckExact(v) || PyBytes_CheckExact(v) || PyComplex_CheckExact(v);
}

}  // namespace

py::object DeepCopier::copy(py::handle value) {
    PyObject* copy = copy_ref(value.ptr());
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(copy);
}

PyObject* DeepCopier::copy_ref(PyObject* value) {
    if (is_atomic(value)) {
        Py_INCREF(value);
        return value;
    }
    if (PyObject* seen = memo_get(value)) {
        Py_INCREF(seen);
        return seen;
    }
    if (PyErr_Occurred()) return nullptr;
    // Deep or cyclic Python objects end in RecursionError, not a crash.
    if (!enter_recursive_call(" while deep-copying an object")) return nullptr;
    PyObject* copy = PyDict_CheckExact(value)    ? copy_dict(value)
                     : PyList_CheckExact(value)  ? copy_list(value)
                     : PyTuple_CheckExact(value) ? copy_tuple(value)
                                                 : copy_by_python(value);
    leave_recursive_call();
    return copy;
}

PyObject* DeepCopier::copy_dict(PyObject* value) {
    // A mapping of immutable keys and values: its shallow copy is its deep
    // copy, and the dict's own copy is the fastest.
    {
        Py_ssize_t pos = 0;
        PyObject *k = nullptr, *v = nullptr;
        bool flat = true;
        while (flat && PyDict_Next(value, &pos, &k, &v)) flat = is_atomic(k) && is_atomic(v);
        if (flat) {
            py::object out = py::reinterpret_steal<py::object>(PyDict_Copy(value));
            if (!out || !memo_put(value, out.ptr())) return nullptr;
            return out.release().ptr();
        }
    }
    py::object out = py::reinterpret_steal<py::object>(PyDict_New());
    if (!out || !memo_put(value, out.ptr())) return nullptr;
    const Py_ssize_t size = PyDict_Size(value);
    Py_ssize_t pos = 0;
    PyObject *k = nullptr, *v = nullptr;
    while (PyDict_Next(value, &pos, &k, &v)) {
        // Held: copying a value may run Python code that changes the mapping.
        py::object key = py::reinterpret_borrow<py::object>(k), val = py::reinterpret_borrow<py::object>(v);
        py::object key_copy = py::reinterpret_steal<py::object>(copy_ref(key.ptr()));
        if (!key_copy) return nullptr;
        py::object val_copy = py::reinterpret_steal<py::object>(copy_ref(val.ptr()));
        if (!val_copy) return nullptr;
        if (PyDict_SetItem(out.ptr(), key_copy.ptr(), val_copy.ptr()) < 0) return nullptr;
        if (PyDict_Size(value) != size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            return nullptr;
        }
    }
    return out.release().ptr();
}

PyObject* DeepCopier::copy_list(PyObject* value) {
    py::object out = py::reinterpret_steal<py::object>(PyList_New(0));
    if (!out || !memo_put(value, out.ptr())) return nullptr;
    // Python walks the list by index, seeing items appended meanwhile.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
        py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(value, i));
        py::object item_copy = py::reinterpret_steal<py::object>(copy_ref(item.ptr()));
        if (!item_copy || PyList_Append(out.ptr(), item_copy.ptr()) < 0) return nullptr;
    }
    return out.release().ptr();
}

PyObject* DeepCopier::copy_tuple(PyObject* value) {
    const Py_ssize_t size = PyTuple_GET_SIZE(value);
    py::object out = py::reinterpret_steal<py::object>(PyTuple_New(size));
    if (!out) return nullptr;
    bool same = true;
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* item = PyTuple_GET_ITEM(value, i);
        PyObject* item_copy = copy_ref(item);
        if (!item_copy) return nullptr;
        same = same && item_copy == item;
        PyTuple_SET_ITEM(out.ptr(), i, item_copy);
    }
    // A tuple that holds itself through a mutable item was copied meanwhile.
    if (PyObject* seen = memo_get(value)) {
        Py_INCREF(seen);
        return seen;
    }
    if (PyErr_Occurred()) return nullptr;
    if (same) {
        Py_INCREF(value);
        return value;
    }
    if (!memo_put(value, out.ptr())) return nullptr;
    return out.release().ptr();
}

PyObject* DeepCopier::copy_by_python(PyObject* value) {
    if (!python_memo_ && !switch_to_python_memo()) return nullptr;
    if (!python_deepcopy_) {
        PyObject* copy_module = PyImport_ImportModule("copy");
        if (!copy_module) return nullptr;
        python_deepcopy_ = py::reinterpret_steal<py::object>(PyObject_GetAttrString(copy_module, "deepcopy"));
        Py_DECREF(copy_module);
        if (!python_deepcopy_) return nullptr;
    }
    // Python stores the copy in the memo itself.
    return PyObject_CallFunctionObjArgs(python_deepcopy_.ptr(), value, python_memo_.ptr(), nullptr);
}

PyObject* DeepCopier::memo_get(PyObject* original) {
    if (!python_memo_) {
        auto found = memo_.find(original);
        return found == memo_.end() ? nullptr : found->second;
    }
    py::object id = py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(original));
    if (!id) return nullptr;
    return PyDict_GetItemWithError(python_memo_.ptr(), id.ptr());
}

bool DeepCopier::memo_put(PyObject* original, PyObject* copy) {
    if (!python_memo_) {
        // Nothing of this walk throws: errors are null results.
        try {
            kept_.push_back(py::reinterpret_borrow<py::object>(original));
            kept_.push_back(py::reinterpret_borrow<py::object>(copy));
            memo_[original] = copy;
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return false;
        }
        return true;
    }
    py::object id = py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(original));
    if (!id || PyDict_SetItem(python_memo_.ptr(), id.ptr(), copy) < 0) return false;
    // As Python's _keep_alive: the original lives as long as the memo.
    py::object memo_id = py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(python_memo_.ptr()));
    if (!memo_id) return false;
    PyObject* alive = PyDict_GetItemWithError(python_memo_.ptr(), memo_id.ptr());
    if (!alive) {
        if (PyErr_Occurred()) return false;
        py::object fresh = py::reinterpret_steal<py::object>(PyList_New(0));
        if (!fresh || PyDict_SetItem(python_memo_.ptr(), memo_id.ptr(), fresh.ptr()) < 0) return false;
        alive = fresh.ptr();
    }
    return PyList_Append(alive, original) == 0;
}

bool DeepCopier::switch_to_python_memo() {
    py::object memo = py::reinterpret_steal<py::object>(PyDict_New());
    if (!memo) return false;
    py::object alive = py::reinterpret_steal<py::object>(PyList_New(0));
    if (!alive) return false;
    for (const auto& [original, copy] : memo_) {
        py::object id = py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(original));
        if (!id || PyDict_SetItem(memo.ptr(), id.ptr(), copy) < 0) return false;
        if (PyList_Append(alive.ptr(), original) < 0) return false;
    }
    py::object memo_id = py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(memo.ptr()));
    if (!memo_id || PyDict_SetItem(memo.ptr(), memo_id.ptr(), alive.ptr()) < 0) return false;
    python_memo_ = std::move(memo);
    // Python's memo holds the originals now and, through its values, the copies.
    memo_.clear();
    kept_.clear();
    return true;
}

py::object deep_copy(py::handle value) {
    // A dict of immutable keys and values, copied on its own: nothing else in
    // this copy can meet it again, so it needs no memo.
    PyObject* v = value.ptr();
    if (PyDict_CheckExact(v)) {
        Py_ssize_t pos = 0;
        PyObject *k = nullptr, *item = nullptr;
        bool flat = true;
        while (flat && PyDict_Next(v, &pos, &k, &item)) flat = is_atomic(k) && is_atomic(item);
        if (flat) {
            PyObject* copy = PyDict_Copy(v);
            if (!copy) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(copy);
        }
    }
    return DeepCopier().copy(value);
}

}  // namespace tidyrig::core
