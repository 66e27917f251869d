// Shared pieces of the testbed binding and merge members: item access on the
// nested mappings of testbed data (plain dicts directly, other mappings
// through their own operations), the names of the testbed keys, and the
// module logger with its texts formed only when they are emitted.
#pragma once

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bases.hpp"

namespace tidyrig::bases::testbed {

// Whether the class has `__missing__`, found as Python's item access finds
// it: in the namespaces of the classes of its method resolution order, never
// through a metaclass's `__getattr__`.
inline bool has_missing(PyTypeObject* type) {
    PyObject* mro = type->tp_mro;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
#if PY_VERSION_HEX >= 0x030C0000
        // From 3.12 a built-in class keeps its namespace elsewhere.
        const py::object ns = py::reinterpret_steal<py::object>(PyType_GetDict(base));
#else
        const py::object ns = py::reinterpret_borrow<py::object>(base->tp_dict);
#endif
        if (core::check(PyDict_Contains(ns.ptr(), kDunderMissing.ptr()))) return true;
    }
    return false;
}

// A dict whose item access, iteration and membership are dict's own, so that
// the C interface gives what `m[k]`, `for k in m` and `k in m` give.
inline bool plain_dict(PyObject* m) {
    if (PyDict_CheckExact(m)) return true;
    if (!PyDict_Check(m)) return false;
    const PyTypeObject* t = Py_TYPE(m);
    const PyMappingMethods* mm = t->tp_as_mapping;
    const PySequenceMethods* sm = t->tp_as_sequence;
    if (t->tp_iter != PyDict_Type.tp_iter || !mm || !sm ||
        mm->mp_subscript != PyDict_Type.tp_as_mapping->mp_subscript ||
        mm->mp_ass_subscript != PyDict_Type.tp_as_mapping->mp_ass_subscript ||
        sm->sq_contains != PyDict_Type.tp_as_sequence->sq_contains)
        return false;
    return !has_missing(Py_TYPE(m));
}

// `m[key]`: true with `out` set when present, false when missing (KeyError);
// every other error (a value that cannot be indexed) is thrown.
inline bool try_get(py::handle m, py::handle key, py::object& out) {
    if (plain_dict(m.ptr())) {
        PyObject* v = PyDict_GetItemWithError(m.ptr(), key.ptr());
        if (v) {
            out = py::reinterpret_borrow<py::object>(v);
            return true;
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    PyObject* v = PyObject_GetItem(m.ptr(), key.ptr());
    if (v) {
        out = py::reinterpret_steal<py::object>(v);
        return true;
    }
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        return false;
    }
    throw py::error_already_set();
}

// `m.get(key)`: none when the mapping does not hold the key (a mapping that
// makes up values for missing keys is not asked for one).
inline py::object get_or_none(py::handle m, py::handle key) {
    py::object value;
    if (plain_dict(m.ptr())) return try_get(m, key, value) ? value : py::object(py::none());
    if (PyDict_Check(m.ptr()) || core::has_attr(m, kGet)) return core::call_method(m, kGet, key);
    return try_get(m, key, value) ? value : py::object(py::none());
}

// `m[key]`, a missing key thrown as KeyError.
inline py::object get(py::handle m, py::handle key) {
    PyObject* v = PyObject_GetItem(m.ptr(), key.ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

// `key in m`.
inline bool contains(py::handle m, py::handle key) {
    const int r =
        PyDict_CheckExact(m.ptr()) ? PyDict_Contains(m.ptr(), key.ptr()) : PySequence_Contains(m.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `del m[key]`: false when the key is missing (KeyError); other errors thrown.
inline bool try_del(py::handle m, py::handle key) {
    // A plain dict is asked first: raising KeyError for each missing key costs
    // more than the lookup.
    if (plain_dict(m.ptr())) {
        const int present = PyDict_Contains(m.ptr(), key.ptr());
        if (present < 0) throw py::error_already_set();
        if (present == 0) return false;
    }
    if (PyObject_DelItem(m.ptr(), key.ptr()) == 0) return true;
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        return false;
    }
    throw py::error_already_set();
}

inline void del(py::handle m, py::handle key) {
    if (PyObject_DelItem(m.ptr(), key.ptr()) < 0) throw py::error_already_set();
}

// `a == b` / `a != b` as Python evaluates them (no identity shortcut for
// other objects, so a value unequal to itself stays unequal).
inline bool compare(py::handle a, py::handle b, int op) {
    if (PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr()))
        return core::same_text(a.ptr(), b.ptr()) == (op == Py_EQ);
    py::object r = py::reinterpret_steal<py::object>(PyObject_RichCompare(a.ptr(), b.ptr(), op));
    if (!r) throw py::error_already_set();
    return core::truthy(r);
}
inline bool equal(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
inline bool differ(py::handle a, py::handle b) { return compare(a, b, Py_NE); }

// Python's "dictionary changed size during iteration".
[[noreturn]] inline void changed_during_iteration() {
    PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
    throw py::error_already_set();
}

// `for key, value in m.items(): fn(key, value)`.
template <typename F>
void for_each_item(py::handle m, F&& fn) {
    if (plain_dict(m.ptr())) {
        const Py_ssize_t size = PyDict_Size(m.ptr());
        Py_ssize_t pos = 0;
        PyObject *k = nullptr, *v = nullptr;
        while (PyDict_Next(m.ptr(), &pos, &k, &v)) {
            py::object key = py::reinterpret_borrow<py::object>(k), value = py::reinterpret_borrow<py::object>(v);
            fn(key, value);
            if (PyDict_Size(m.ptr()) != size) changed_during_iteration();
        }
        return;
    }
    for (py::handle item : core::call_method(m, kItems)) {
        auto [key, value] = core::unpack<2>(item);
        fn(key, value);
    }
}

// `for key in m: fn(key)`.
template <typename F>
void for_each_key(py::handle m, F&& fn) {
    if (plain_dict(m.ptr())) {
        for_each_item(m, [&](const py::object& key, const py::object&) { fn(key); });
        return;
    }
    for (py::handle key : py::iter(m)) fn(py::reinterpret_borrow<py::object>(key));
}

// `key in names` for a collection of names asked many times: a set of them
// when they are all texts (equal texts are what both find), else the
// collection's own membership test.
class NameSet {
public:
    explicit NameSet(py::object names) : names_(std::move(names)) {
        if (!PyList_CheckExact(names_.ptr()) && !PyTuple_CheckExact(names_.ptr())) return;
        for (py::handle name : names_)
            if (!PyUnicode_CheckExact(name.ptr())) return;
        texts_ = py::set(names_);
        all_texts_ = true;
    }
    bool contains(py::handle key) const {
        if (all_texts_ && PyUnicode_CheckExact(key.ptr())) return testbed::contains(texts_, key);
        return testbed::contains(names_, key);
    }

private:
    py::object names_;
    py::set texts_;
    bool all_texts_ = false;
};

// A copy of the top level of a mapping, of the mapping's own kind.
inline py::object shallow_copy(py::handle m) {
    if (PyDict_CheckExact(m.ptr())) return py::reinterpret_steal<py::object>(PyDict_Copy(m.ptr()));
    return core::call_method(m, kCopy);
}

// Whether an error thrown by a lookup is of the given kind.
inline bool is(const py::error_already_set& e, PyObject* kind) { return e.matches(kind); }

// The testbed keys, as interned texts (their hashes are cached).
struct Keys {
    const core::Name& devices = kDevicesKey;
    const core::Name& topology = kTopologyKey;
    const core::Name& interfaces = kInterfacesKey;
    const core::Name& link = kLinkKey;
    const core::Name& type = kTypeKey;
    const core::Name& alias = kAliasKey;
    const core::Name& bound = kBoundKey;
    const core::Name& logical = kLogicalKey;
    const core::Name& testbed = kTestbedKey;
    const core::Name& name = kNameKey;
};

// The module logger. Debug texts are formed only when a debug record would
// be made (the walks run over every interface of large testbeds).
class Log {
public:
    explicit Log(const Scope& g) : logger_(g(kLogger)) {
        debug_ = core::truthy(core::call_method(logger_, kIsEnabledFor, core::getattr(g(kLogging), kDEBUG)));
    }
    bool debug_on() const { return debug_; }

    template <typename... A>
    void debug(const char* text, const A&... args) const {
        if (debug_) core::call_method(logger_, kDebug, form(text, args...));
    }
    template <typename... A>
    void warning(const char* text, const A&... args) const {
        core::call_method(logger_, kWarning, form(text, args...));
    }
    template <typename... A>
    void error(const char* text, const A&... args) const {
        core::call_method(logger_, kError, form(text, args...));
    }

    // `text.format(*args)`.
    template <typename... A>
    static py::str form(const char* text, const A&... args) {
        if constexpr (sizeof...(A) == 0)
            return py::str(text);
        else
            return format_text(text, args...);
    }

private:
    py::object logger_;
    bool debug_ = false;
};

// Text forms of testbed data for log lines, with values under secret-looking
// keys and texts that hold a private key masked (the data itself is not
// touched). `secret`: the value itself
// sits under such a key. Data too deep for the stack, or for its text made
// from it, end in RecursionError.
py::object shown(py::handle value, bool secret = false);

// Whether the object's member `name` is the base's own method (not replaced
// by a plug-in), so that a walk may run it directly instead of through the
// object.
bool uses_base_method(const Scope& g, py::handle self, const core::Name& name);

// Members of the object, read as Python reads `self.name`.
inline py::object member(py::handle self, const core::Name& name) { return core::getattr(self, name); }

// The individual members. Each adds its methods to the worker base's namespace.
void add_query_members(const Scope& g, py::dict& ns);
void add_file_members(const Scope& g, py::dict& ns);
void add_alias_members(const Scope& g, py::dict& ns);
void add_intf_xref_members(const Scope& g, py::dict& ns);
void add_merge_members(const Scope& g, py::dict& ns);
void add_process_members(const Scope& g, py::dict& ns);
void add_transfer_members(const Scope& g, py::dict& ns);

// The direct (C++) forms of members that walks call once per node when the
// plug-in did not replace them.
// Within one pass of interface binding: per logical interfaces mapping, its
// entries and how many leading ones are known to be bound.
struct BoundCursors {
    struct Entry {
        py::object interfaces;
        Py_ssize_t size = 0;
        std::vector<std::pair<py::object, py::object>> items;
        std::size_t start = 0;
    };
    std::unordered_map<PyObject*, Entry> entries;
    // Per logical device name: how its interfaces were found, and they.
    struct Logical {
        py::object name;  // keeps the key's address valid
        int found = 0;
        py::object interfaces;
    };
    std::unordered_map<PyObject*, Logical> logical;
};
bool assign_logical_interface(const Scope& g, py::handle self, py::handle log_dev_name, py::handle interface,
                              const Keys& keys, const Log& log, BoundCursors* cursors = nullptr);
bool interface_is_present(py::handle interface_name, py::handle interface_dict, const Keys& keys);

}  // namespace tidyrig::bases::testbed
