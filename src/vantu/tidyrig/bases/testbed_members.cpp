// Testbed binding and merge: the members the orchestrator plug-in base gets
// for binding a launched topology to the user's logical testbed, and the
// helpers they share.
#include <algorithm>
#include <unordered_map>

#include "testbed.hpp"

namespace tidyrig::bases {
namespace testbed {
namespace {

// Deep data ends in RecursionError, as the masking copy does.
const char* const kMaskingWhere = " while masking secrets";

// What the text of a value needs: whether it holds a secret-looking key at
// any depth, and how deep Python's repr of it recurses (through mappings,
// lists and tuples, keys included; a value met again on its own path is
// shown as "{...}" or "[...]", one shared by several is walked once).
class Scan {
public:
    bool secret = false;

    std::size_t height(PyObject* v) {
        const bool mapping = PyDict_Check(v);
        if (!mapping && !PyList_Check(v) && !PyTuple_Check(v)) return 0;
        const auto [at, fresh] = heights_.emplace(v, 0);
        if (!fresh) return at->second;
        const core::RecursionGuard level(kMaskingWhere);
        std::size_t below = 0;
        if (mapping) {
            Py_ssize_t pos = 0;
            PyObject *k = nullptr, *item = nullptr;
            while (PyDict_Next(v, &pos, &k, &item)) {
                secret = secret || core::looks_secret(k);
                below = std::max({below, height(k), height(item)});
            }
        } else {
            py::object items = py::reinterpret_steal<py::object>(PySequence_Fast(v, ""));
            if (!items) throw py::error_already_set();
            for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.ptr()); ++i)
                below = std::max(below, height(PySequence_Fast_GET_ITEM(items.ptr(), i)));
        }
        heights_[v] = below + 1;
        return below + 1;
    }

private:
    // Nothing here runs Python code: the values stay held by the data.
    std::unordered_map<PyObject*, std::size_t> heights_;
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
    if (secret) return py::str(core::kMasked);
    PyObject* v = value.ptr();
    const bool other_mapping =
        !PyDict_Check(v) && !PyUnicode_Check(v) && PyMapping_Check(v) && core::has_attr(value, kItems);
    Scan scan;
    std::size_t height = scan.height(v);
    py::object out = py::reinterpret_borrow<py::object>(value);
    if (other_mapping || scan.secret) {
        out = core::redact_secrets(value);
        if (other_mapping) height = Scan().height(out.ptr());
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
