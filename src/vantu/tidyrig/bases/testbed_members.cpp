// Testbed binding and merge: the members the orchestrator plug-in base gets
// for binding a launched topology to the user's logical testbed, and the
// helpers they share.
#include <unordered_set>

#include "testbed.hpp"

namespace tidyrig::bases {
namespace testbed {
namespace {

// Deep data ends in RecursionError, as the masking copy does.
const char* const kMaskingWhere = " while masking secrets";

// Whether a mapping, list or tuple holds a secret-looking key at any depth.
bool holds_secret(PyObject* v, std::unordered_set<PyObject*>& seen) {
    const bool mapping = PyDict_Check(v);
    if (!mapping && !PyList_Check(v) && !PyTuple_Check(v)) return false;
    if (!seen.insert(v).second) return false;
    const core::RecursionGuard level(kMaskingWhere);
    if (mapping) {
        Py_ssize_t pos = 0;
        PyObject *k = nullptr, *item = nullptr;
        while (PyDict_Next(v, &pos, &k, &item))
            if (core::looks_secret(k) || holds_secret(item, seen)) return true;
        return false;
    }
    py::object items = py::reinterpret_steal<py::object>(PySequence_Fast(v, ""));
    if (!items) throw py::error_already_set();
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.ptr()); ++i)
        if (holds_secret(PySequence_Fast_GET_ITEM(items.ptr(), i), seen)) return true;
    return false;
}

}  // namespace

py::object shown(py::handle value, bool secret) {
    if (secret) return py::str(core::kMasked);
    PyObject* v = value.ptr();
    const bool other_mapping =
        !PyDict_Check(v) && !PyUnicode_Check(v) && PyMapping_Check(v) && core::has_attr(value, kItems);
    std::unordered_set<PyObject*> seen;
    if (other_mapping || holds_secret(v, seen)) return core::redact_secrets(value);
    return py::reinterpret_borrow<py::object>(value);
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
