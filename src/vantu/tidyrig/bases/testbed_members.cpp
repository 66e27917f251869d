// Testbed binding and merge: the members the orchestrator plug-in base gets
// for binding a launched topology to the user's logical testbed, and the
// helpers they share.
#include <algorithm>
#include <unordered_map>
#include <vector>

#include "testbed.hpp"

namespace tidyrig::bases {
namespace testbed {
namespace {

// Deep data ends in RecursionError, as the masking copy does.
const char* const kMaskingWhere = " while masking secrets";

const core::Name kCollections{"collections"}, kDeque{"deque"};

// What the text of a value needs: whether it holds a secret-looking key or a
// private key at any depth, and how deep Python's repr of it recurses (through every mapping
// the masking copy reads, lists, tuples, sets, frozensets and deques, keys
// included; a value met again on its own path is shown as "{...}" or "[...]",
// one shared by several is walked once).
class Scan {
public:
    bool secret = false;

    std::size_t height(py::handle value) {
        const Shape shape = shape_of(value);
        if (shape == Shape::leaf) {
            secret = secret || core::holds_private_key(value);
            return 0;
        }
        PyObject* v = value.ptr();
        const auto [at, fresh] = heights_.emplace(v, 0);
        if (!fresh) return at->second;
        // Held while its address is in the map: a mapping's items() may make
        // its values on the fly, and code it runs may drop others.
        walked_.push_back(py::reinterpret_borrow<py::object>(value));
        const core::RecursionGuard level(kMaskingWhere);
        std::size_t below = 0;
        const auto entry = [&](const py::object& key, const py::object& item) {
            secret = secret || core::looks_secret(key);
            below = std::max({below, height(key), height(item)});
        };
        switch (shape) {
            case Shape::dict: {
                Py_ssize_t pos = 0;
                PyObject *k = nullptr, *item = nullptr;
                while (PyDict_Next(v, &pos, &k, &item))
                    entry(py::reinterpret_borrow<py::object>(k), py::reinterpret_borrow<py::object>(item));
                break;
            }
            case Shape::mapping:
                for (py::handle item : core::call_method(value, kItems)) {
                    auto [key, entry_value] = core::unpack<2>(item);
                    entry(key, entry_value);
                }
                break;
            case Shape::sequence:
                // By index, its size read again at each step, as list's repr
                // reads it: an items() met inside may change the list.
                for (Py_ssize_t i = 0; i < Py_SIZE(v); ++i) {
                    const py::object item = py::reinterpret_borrow<py::object>(
                        PyList_Check(v) ? PyList_GET_ITEM(v, i) : PyTuple_GET_ITEM(v, i));
                    below = std::max(below, height(item));
                }
                break;
            case Shape::collection:
                for (py::handle item : value) below = std::max(below, height(item));
                break;
            case Shape::leaf: break;
        }
        // A set's or a deque's repr goes through that of a list of its
        // items: two levels of the text's recursion.
        const std::size_t own = shape == Shape::collection ? 2 : 1;
        heights_[v] = below + own;
        return below + own;
    }

private:
    enum class Shape { leaf, dict, mapping, sequence, collection };

    Shape shape_of(py::handle value) {
        PyObject* v = value.ptr();
        if (PyUnicode_Check(v) || PyBytes_Check(v) || PyLong_Check(v) || PyFloat_Check(v) || v == Py_None)
            return Shape::leaf;
        if (PyDict_Check(v)) return Shape::dict;
        if (core::masked_as_mapping(value)) return Shape::mapping;
        if (PyList_Check(v) || PyTuple_Check(v)) return Shape::sequence;
        if (PyAnySet_Check(v)) return Shape::collection;
        // By its real type, as repr finds it (no `__class__` a value claims).
        if (!deque_) deque_ = core::getattr(core::import(kCollections), kDeque);
        const bool deque =
            PyType_Check(deque_.ptr()) && PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(deque_.ptr()));
        return deque ? Shape::collection : Shape::leaf;
    }

    std::unordered_map<PyObject*, std::size_t> heights_;
    std::vector<py::object> walked_;
    py::object deque_;
};

// The C stack one level of a shown value's text takes: before 3.11 pprint's
// recursion (the text of an error) runs on it, about 1.2 KiB a level, and in
// 3.11 repr's, about 200 bytes; both are bounded only by the recursion limit.
// From 3.12 on Python bounds its C recursion itself.
#if PY_VERSION_HEX < 0x030B0000
constexpr std::size_t kTextLevelBytes = 2048;
#elif PY_VERSION_HEX < 0x030C0000
constexpr std::size_t kTextLevelBytes = 512;
#else
constexpr std::size_t kTextLevelBytes = 0;
#endif

}  // namespace

py::object shown(py::handle value, bool secret) {
    if (secret || core::holds_private_key(value)) return py::str(core::kMasked);
    PyObject* v = value.ptr();
    const bool other_mapping = !PyDict_Check(v) && core::masked_as_mapping(value);
    Scan scan;
    std::size_t height = scan.height(value);
    py::object out = py::reinterpret_borrow<py::object>(value);
    if (other_mapping || scan.secret) {
        out = core::redact_secrets(value);
        if (other_mapping) height = Scan().height(out);
    }
    // A value nested deeper than the stack can show ends here as Python's
    // repr would end it at a lower limit, not in a crash of the text.
    core::reserve_stack(height, kTextLevelBytes, " while getting the repr of an object");
    return out;
}

bool uses_base_method(const Scope& g, py::handle self, const core::Name& name) {
    py::object bound = core::getattr(self, name);
    if (!PyMethod_Check(bound.ptr()) || PyMethod_GET_SELF(bound.ptr()) != self.ptr()) return false;
    py::object own = core::getattr(g(kBringUpWorkerBase), name);
    return PyMethod_GET_FUNCTION(bound.ptr()) == own.ptr();
}

}  // namespace testbed

void add_testbed_members(const Scope& g, py::dict&, py::dict& worker_ns) {
    testbed::add_query_members(g, worker_ns);
    testbed::add_file_members(g, worker_ns);
    testbed::add_alias_members(g, worker_ns);
    testbed::add_intf_xref_members(g, worker_ns);
    testbed::add_merge_members(g, worker_ns);
    testbed::add_process_members(g, worker_ns);
    testbed::add_transfer_members(g, worker_ns);
}

}  // namespace tidyrig::bases
