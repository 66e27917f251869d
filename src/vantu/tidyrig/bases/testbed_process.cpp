// The post-launch processing a plug-in calls from its launch: aliases, the
// interface cross-reference, content transfer, the testbed name, the merge
// and the static testbed laid over the result.
#include "testbed.hpp"

namespace tidyrig::bases::testbed {
namespace {

// The assertion below is skipped when `sys.flags.optimize` is truthy, just as a Python `assert`
// statement is dropped under `-O`.
const core::Name kFlags{"flags"}, kOptimize{"optimize"};
const core::Name kAddDeviceAliases{"_add_device_aliases"}, kAddInterfaceAliases{"_add_interface_aliases"};
const core::Name kPopulateIntfNameXref{"_populate_intf_name_xref"};
const core::Name kPopulateEnhancedLogicalTestbedConfig{"_populate_enhanced_logical_testbed_config"};
const core::Name kTestbedNameAliasProcessing{"_testbed_name_alias_processing"};
const core::Keywords kMergeKeywords{"from_items", "to_items"};

// The steps run in a fixed order: the xref check, then aliases, then the list of actual devices,
// then the transfer or the plain merge. The static testbed is laid over the result last, so its
// values win over everything merged before it.
void process(const Scope& g, py::handle self, bool add_aliases, bool transfer) {
    const Keys keys;
    // The error is raised only when `dev_name_xref` is None. An empty xref passes the check, and
    // it then only skips the interface aliases below.
    if (!core::truthy(core::getattr(core::getattr(g(kSys), kFlags), kOptimize)) && member(self, kDevNameXref).is_none())
        core::raise(py::handle(PyExc_AssertionError)("The physical-to-logical device name xref is not populated."));
    if (add_aliases) {
        core::call_method(self, kAddDeviceAliases);
        if (core::truthy(member(self, kDevNameXref))) core::call_method(self, kAddInterfaceAliases);
    }
    // The names are gathered into a fresh list first, so a failure partway through leaves
    // `actual_devices` as it was. A KeyError (no `devices` section) or a TypeError (a level that
    // cannot be indexed) only logs; any other error propagates.
    try {
        py::list names;
        for_each_key(get(member(self, kTestbedConfig), keys.devices), [&](const py::object& k) { names.append(k); });
        core::setattr(self, kActualDevices, names);
    } catch (py::error_already_set& e) {
        if (!is(e, PyExc_KeyError) && !is(e, PyExc_TypeError)) throw;
        Log(g).debug("No actual devices have come back from the orchestrator.");
    }
    // An empty or None logical testbed skips the transfer and the merge, but the static testbed is
    // still applied.
    if (core::truthy(member(self, kLogicalTestbedConfig))) {
        if (transfer) {
            // The interface xref must be populated before the enhanced config is built, because
            // the transfer reads `dev_intf_xref`. The alias processing and the merge then both
            // work on the enhanced copy.
            core::call_method(self, kPopulateIntfNameXref);
            core::call_method(self, kPopulateEnhancedLogicalTestbedConfig);
            core::call_method(self, kTestbedNameAliasProcessing, member(self, kEnhancedLogicalTestbedConfig));
            core::call_method(self, kMergeTestbedConfigs, kMergeKeywords, member(self, kEnhancedLogicalTestbedConfig),
                              member(self, kTestbedConfig));
        } else {
            // Without the transfer, the alias processing edits the user's logical testbed itself
            // before it is merged.
            core::call_method(self, kTestbedNameAliasProcessing, member(self, kLogicalTestbedConfig));
            core::call_method(self, kMergeTestbedConfigs, kMergeKeywords, member(self, kLogicalTestbedConfig),
                              member(self, kTestbedConfig));
        }
    }
    core::call(g(kRecursiveUpdate), member(self, kTestbedConfig), member(self, kStaticTestbedConfig));
}

void name_to_alias(const Scope& g, py::handle config) {
    const Keys keys;
    const Log log(g);
    log.debug("Doing testbed name/alias processing ...");
    py::object section, name, alias;
    // The config is left unchanged when there is no `testbed` section or that section has no
    // `name`.
    if (!try_get(config, keys.testbed, section) || !try_get(section, keys.name, name)) {
        log.debug("No testbed name found in logical config.");
        return;
    }
    alias = get_or_none(section, keys.alias);
    // A truthy alias is kept, and the name is removed either way. For example, {"name": "a",
    // "alias": "b"} logs a warning and becomes {"alias": "b"}. {"name": "a", "alias": "a"} becomes
    // {"alias": "a"} with no warning. {"name": "a"} becomes {"alias": "a"}.
    if (core::truthy(alias)) {
        if (differ(alias, name)) log.warning("Removing name {} from testbed config.", name);
    } else {
        core::set_item(section, keys.alias, name);
    }
    del(section, keys.name);
}

}  // namespace

void add_process_members(const Scope& g, py::dict& ns) {
    const std::string mod = g.name();
    ns["_process_tb_config"] = core::method(
        {mod, "BringUpWorkerBase._process_tb_config", "self, add_aliases=True, allow_log_act_content_transfer=True",
         "Binds the launched topology to the user's logical testbed and merges the user's content into it.\n"
         "\n"
         "Call it from the launch, after filling `testbed_config` and `dev_name_xref`."},
        [g](py::handle self, py::handle add_aliases, py::handle allow_log_act_content_transfer) {
            // Only the truthiness of each flag is passed on, so any Python object is accepted for
            // them.
            process(g, self, core::truthy(add_aliases), core::truthy(allow_log_act_content_transfer));
        });
    ns["_testbed_name_alias_processing"] =
        core::method({mod, "BringUpWorkerBase._testbed_name_alias_processing", "self, logical_testbed_config",
                      "Moves the user's testbed name to the alias of the testbed section."},
                     [g](py::handle, py::handle logical_testbed_config) { name_to_alias(g, logical_testbed_config); });
}

}  // namespace tidyrig::bases::testbed
