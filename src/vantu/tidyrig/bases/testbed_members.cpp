// Testbed binding and merge: the members the orchestrator plug-in base gets
// for binding a launched topology to the user's logical testbed, and the
// helpers they share.
#include <unordered_set>

#include "testbed.hpp"

namespace tidyrig::bases {
namespace testbed {
namespace {

// Whether a mapping, list or tuple holds a secret-looking key at any depth.
bool holds_secret(PyObject* v, std::unordered_set<PyObject*>& seen) {
    const bool mapping = PyDict_Check(v);
    if (!mapping && !PyList_Check(v) && !PyTuple_Check(v)) return false;
    if (!seen.insert(v).second) return false;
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
        !PyDict_Check(v) && !PyUnicode_Check(v) && PyMapping_Check(v) && PyObject_HasAttrString(v, "items");
    std::unordered_set<PyObject*> seen;
    if (other_mapping || holds_secret(v, seen)) return core::redact_secrets(value);
    return py::reinterpret_borrow<py::object>(value);
}

// The class's operations in the order in which it defines them; its other
// entries (documentation, class-wide members) stay first.
void order_members(py::dict& ns) {
    static const char* const kOrder[] = {"__init__",
                                         "set_interactive",
                                         "update_help",
                                         "_update_help",
                                         "_set_log_level",
                                         "_store_exception",
                                         "_raise_stored_exception_if_present",
                                         "_raise_exception",
                                         "_is_physical_device",
                                         "_is_virtual_device",
                                         "_is_logical_device",
                                         "_get_logical_virtual_devices",
                                         "_get_logical_physical_devices",
                                         "_get_logical_devices",
                                         "_write_final_actual_tb_yaml_file",
                                         "launch_topology",
                                         "_get_actual_device_name",
                                         "_process_tb_config",
                                         "_populate_intf_name_xref",
                                         "_interface_is_present",
                                         "_populate_enhanced_logical_testbed_config",
                                         "_testbed_name_alias_processing",
                                         "_merge_testbed_configs",
                                         "_add_device_aliases",
                                         "_add_interface_aliases",
                                         "_logical_itf_name_assign_succeeded",
                                         "tear_down_topology",
                                         "_launch_topology",
                                         "_tear_down_topology",
                                         "_wait_for_devices_to_be_ready"};
    py::dict methods;
    for (const char* name : kOrder)
        if (ns.contains(name)) {
            methods[name] = ns[name];
            PyDict_DelItemString(ns.ptr(), name);
        }
    for (auto item : methods) ns[item.first] = item.second;
}

bool uses_base_method(const Scope& g, py::handle self, const char* name) {
    py::object bound = py::getattr(self, name);
    if (!PyMethod_Check(bound.ptr()) || PyMethod_GET_SELF(bound.ptr()) != self.ptr()) return false;
    py::object own = py::getattr(g("BringUpWorkerBase"), name);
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
    testbed::order_members(worker_ns);
}

}  // namespace tidyrig::bases
