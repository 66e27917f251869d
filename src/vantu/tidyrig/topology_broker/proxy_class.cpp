// The class BringUp, with its members in their fixed order.
#include <initializer_list>

#include "topology_broker.hpp"

namespace tidyrig::topology_broker {
namespace {

const char* const kDoc =
    "The bring-up proxy: stands in the tool process for an orchestrator plug-in\n"
    "that lives in a forked worker server process, and relays every request to\n"
    "it over a local XML-RPC link.\n";

// Members go into the class namespace in this order. Every name here must be among the collected
// members, since a missing key raises KeyError. A collected member left out of this list never
// reaches the class.
const std::initializer_list<const char*> kOrder = {"_serverport",
                                                   "_start_server",
                                                   "_terminate_server",
                                                   "_run_server",
                                                   "_connect",
                                                   "__init__",
                                                   "update_help",
                                                   "_update_help",
                                                   "__enter__",
                                                   "__exit__",
                                                   "launch_topology",
                                                   "tear_down_topology",
                                                   "topology_config",
                                                   "output_clean_config",
                                                   "cli_usage_details",
                                                   "topology_name",
                                                   "cli_help_details",
                                                   "interactive",
                                                   "help",
                                                   "logical_devices",
                                                   "_set_log_level"};

}  // namespace

// Builds BringUp on the BringUpBase global. Each add_* call writes its members into one dict, and
// the order list then picks them out.
py::object make_bringup(const Scope& g) {
    // The cell exists before the class so the members added below can capture it. It is filled
    // only once make_class returns, so members may read it only when they are called, not while
    // they are being built.
    const auto cls = core::class_cell();
    py::dict members;
    add_construction_members(g, cls, members);
    add_server_start_members(g, members);
    add_server_entry_members(g, members);
    add_context_members(g, cls, members);
    add_help_members(g, members);
    add_forwarded_members(g, members);
    py::dict ns;
    ns["__doc__"] = kDoc;
    for (const char* name : kOrder) ns[name] = members[name];
    *cls = core::make_class(g.name(), "BringUp", py::make_tuple(g("BringUpBase")), ns);
    return *cls;
}

}  // namespace tidyrig::topology_broker
