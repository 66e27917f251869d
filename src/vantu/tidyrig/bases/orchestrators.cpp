// The two orchestrator classes: BringUpBase with its context protocol and
// bring-up log level, and the namespace of BringUpWorkerBase assembled from
// the orchestrator_*.cpp makers.
#include <initializer_list>

#include "orchestrator.hpp"

namespace tidyrig::bases {
namespace {

// Each docstring becomes its class's __doc__ and, being non-callable and unlisted, comes first in
// the ordered namespace.
const char* const kBringUpBaseDoc =
    "Base of every dynamic-topology orchestrator.\n"
    "\n"
    "It is entered and left as a context: entering launches the topology,\n"
    "leaving tears it down. Base of the bring-up proxy and of the orchestrator\n"
    "plug-in base.\n";

const char* const kBringUpWorkerBaseDoc =
    "Base to be inherited by every orchestrator plug-in.\n"
    "\n"
    "Runs the plug-in's launch and teardown on an event loop, binds the user's\n"
    "logical device and interface names to the actual ones and merges the\n"
    "user's testbed content into the orchestrator's testbed.\n";

// The operations of each class in the order the class lists them; the
// testbed members come in between, from their own maker.
const std::initializer_list<const char*> kBaseOrder = {"__init__",      "launch_topology", "tear_down_topology",
                                                       "__enter__",     "__exit__",        "_derive_and_set_log_level",
                                                       "_set_log_level"};
// Names absent from the namespace are skipped by in_class_order, so the list may name members that
// no maker adds.
const std::initializer_list<const char*> kWorkerOrder = {"__init__",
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

// Documentation and class-wide values first, then the listed operations in
// their order, then anything else.
py::dict in_class_order(const py::dict& ns, std::initializer_list<const char*> order) {
    // The listed names are kept apart, so the first pass does not take a listed non-callable
    // early.
    py::set listed;
    for (const char* name : order) core::check(PySet_Add(listed.ptr(), py::str(name).ptr()));
    py::dict out;
    // First pass: unlisted non-callables such as __doc__ and the class-wide defaults, in the
    // namespace's insertion order.
    for (auto item : ns)
        if (!listed.contains(item.first) && !PyCallable_Check(item.second.ptr())) out[item.first] = item.second;
    // Second pass: the listed names in the list's order, each only if the namespace holds it.
    for (const char* name : order)
        if (ns.contains(name)) out[name] = ns[name];
    // Last pass: everything left, unlisted callables among them, in insertion order; out only
    // gains keys it lacks, so no entry is dropped or repeated.
    for (auto item : ns)
        if (!out.contains(item.first)) out[item.first] = item.second;
    return out;
}

}  // namespace

// True when the orchestrator runs as a context manager or under the job runner; launch and
// teardown then log their own failures before storing them.
bool reports_own_failures(py::handle self) {
    return core::truthy(core::getattr(self, kCalledAsContextMgr)) || core::truthy(core::getattr(self, kJobkit));
}

// Both forms go through core::format: %s takes the C prefix, %U the Python text.
py::str failure_line(const char* prefix, py::handle error) {
    py::str text = core::to_str(error);
    // An error whose text is empty gives "prefix."; otherwise "prefix : text", e.g.
    // "launch_topology failed due to an exception : timeout".
    if (PyUnicode_GET_LENGTH(text.ptr()) == 0) return core::format("%s.", prefix);
    return core::format("%s : %U", prefix, text.ptr());
}

// Each default list and mapping is one object for the whole process; the
// constructors replace them by assignment on the declaring class.
py::dict bringup_base_namespace(const Scope& g) {
    py::dict ns;
    ns["__doc__"] = kBringUpBaseDoc;
    ns["clean_config"] = py::none();
    ns["bringup_clean_config"] = py::none();
    ns["autogenerated_clean_config"] = py::none();
    ns["output_clean_config"] = py::none();
    ns["logical_devices"] = py::list();
    // The members are added after the defaults, so a member of the same name would replace a
    // default.
    add_bringup_base_members(g, ns);
    return ns;
}

py::dict bringup_worker_base_namespace(const Scope& g) {
    py::dict ns;
    ns["__doc__"] = kBringUpWorkerBaseDoc;
    // These four defaults sit on the worker class itself, next to the ones it inherits from the
    // base.
    ns["static_testbed_config"] = py::dict();
    ns["logical_testbed_config"] = py::dict();
    ns["logical_virtual_devices"] = py::list();
    ns["logical_physical_devices"] = py::list();
    // Every maker writes into the same namespace, so a later maker's entry of an equal name
    // overwrites an earlier one; the order here only places entries that kWorkerOrder does not
    // list.
    add_construction_members(g, ns);
    add_help_members(g, ns);
    add_stored_error_members(g, ns);
    add_lifecycle_members(g, ns);
    add_mini_clean_members(g, ns);
    return ns;
}

py::object make_bringup_base(const Scope& g, py::dict ns) {
    // Built directly on object, from the namespace rearranged into kBaseOrder.
    return core::make_class(g.name(), "BringUpBase", py::make_tuple(core::object_type()),
                            in_class_order(ns, kBaseOrder));
}

py::object make_bringup_worker_base(const Scope& g, py::handle bringup_base, py::dict ns) {
    // Derived from the given BringUpBase, so members the worker namespace does not define are
    // found on that base.
    return core::make_class(g.name(), "BringUpWorkerBase", py::make_tuple(bringup_base),
                            in_class_order(ns, kWorkerOrder));
}

}  // namespace tidyrig::bases
