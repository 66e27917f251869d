// The post-launch processing a plug-in calls from its launch: aliases, the
// interface cross-reference, content transfer, the testbed name, the merge
// and the static testbed laid over the result.
#include "testbed.hpp"

namespace tidyrig::bases::testbed {
namespace {

void process(const Scope& g, py::handle self, bool add_aliases, bool transfer) {
    const Keys keys;
    if (!core::truthy(g("sys").attr("flags").attr("optimize")) && member(self, "dev_name_xref").is_none())
        core::raise(py::handle(PyExc_AssertionError)("The physical-to-logical device name xref is not populated."));
    if (add_aliases) {
        self.attr("_add_device_aliases")();
        if (core::truthy(member(self, "dev_name_xref"))) self.attr("_add_interface_aliases")();
    }
    try {
        py::list names;
        for_each_key(get(member(self, "testbed_config"), keys.devices), [&](const py::object& k) { names.append(k); });
        self.attr("actual_devices") = names;
    } catch (py::error_already_set& e) {
        if (!is(e, PyExc_KeyError) && !is(e, PyExc_TypeError)) throw;
        Log(g).debug("No actual devices have come back from the orchestrator.");
    }
    if (core::truthy(member(self, "logical_testbed_config"))) {
        if (transfer) {
            self.attr("_populate_intf_name_xref")();
            self.attr("_populate_enhanced_logical_testbed_config")();
            self.attr("_testbed_name_alias_processing")(member(self, "enhanced_logical_testbed_config"));
            self.attr("_merge_testbed_configs")(py::arg("from_items") = member(self, "enhanced_logical_testbed_config"),
                                                py::arg("to_items") = member(self, "testbed_config"));
        } else {
            self.attr("_testbed_name_alias_processing")(member(self, "logical_testbed_config"));
            self.attr("_merge_testbed_configs")(py::arg("from_items") = member(self, "logical_testbed_config"),
                                                py::arg("to_items") = member(self, "testbed_config"));
        }
    }
    g("recursive_update")(member(self, "testbed_config"), member(self, "static_testbed_config"));
}

void name_to_alias(const Scope& g, py::handle config) {
    const Keys keys;
    const Log log(g);
    log.debug("Doing testbed name/alias processing ...");
    py::object section, name, alias;
    if (!try_get(config, keys.testbed, section) || !try_get(section, keys.name, name)) {
        log.debug("No testbed name found in logical config.");
        return;
    }
    alias = get_or_none(section, keys.alias);
    if (core::truthy(alias)) {
        if (differ(alias, name)) log.warning("Removing name {} from testbed config.", name);
    } else {
        set_item(section, keys.alias, name);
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
        [g](const core::Args& a) {
            process(g, a["self"], core::truthy(a["add_aliases"]), core::truthy(a["allow_log_act_content_transfer"]));
            return none();
        });
    ns["_testbed_name_alias_processing"] =
        core::method({mod, "BringUpWorkerBase._testbed_name_alias_processing", "self, logical_testbed_config",
                      "Moves the user's testbed name to the alias of the testbed section."},
                     [g](const core::Args& a) {
                         name_to_alias(g, a["logical_testbed_config"]);
                         return none();
                     });
}

}  // namespace tidyrig::bases::testbed
