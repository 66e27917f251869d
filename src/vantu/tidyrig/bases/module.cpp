// Module load: marker, exports and metadata, then the collaborators, the two
// quiet logger levels, the constants, and the four classes.
#include "bases.hpp"
#include "shared/bases_entry.hpp"

namespace tidyrig::bases {
namespace {

// Set as the module's `__doc__` once load() runs past its early return.
const char* const kDoc =
    "Base classes of orchestrator and cleaner plug-ins, and the constants they share.\n"
    "\n"
    "The module and vantu.tidyrig.topology_broker load each other; the broker\n"
    "loads first, also when this module is imported on its own.\n";

// Binds each named module as a global of the same name; the orchestrator code fetches them by
// name, as g(kLogging) or g(kOs), so these names must stay in step with names.hpp.
void bind_libraries(const Scope& g) {
    core::import_modules(g, {"os", "sys", "copy", "yaml", "time", "signal", "asyncio", "logging", "argparse", "pprint",
                             "traceback", "warnings"});
    core::bind_from(g, "collections.abc", {"MutableMapping"});
}

// Each name is bound as a global under its own name, except the YAML Loader, so the construction
// code can look names up as kInputFileProblem, kLoadError and the like.
void bind_collaborators(const Scope& g) {
    core::bind_from(g, "vantu", {"async_"});
    // Bound as `yaml_loader`; load_testbed_file calls it to make a fresh loader for each testbed
    // file.
    g.set("yaml_loader", core::import_from("vantu.utils.yaml", "Loader"));
    core::bind_from(g, "vantu.utils.yaml", {"LoadError"});
    core::bind_from(g, "vantu.settings", {"input_file_problem"});
    core::bind_from(g, "vantu.utils.dicts", {"recursive_update"});
    core::bind_from(g, "vantu.utils.utils", {"get_time"});
    core::bind_from(g, "vantu.utils.import_utils", {"import_from_name"});
    core::bind_from(g, "vantu.log.utils", {"banner"});
    core::bind_from(g, "vantu.log", {"managed_handlers"});
    core::bind_from(g, "vantu.topology", {"Device"});
    core::bind_from(g, "vantu.datastructures", {"AttrDict"});
    core::bind_from(g, "vantu.tidyrig.utils", {"parse_cli_args", "bringup_globals", "ArgvQuotingParser"});
    core::bind_from(g, "vantu.tidyrig.schema", {"allowed_virtual_device_types"});
    core::bind_from(g, "vantu.tidyrig.signal_guard", {"install_signal_handlers", "SignalError"});
    // Fetched as kRequestShutdown by _raise_exception, which calls it before raising the
    // user-facing error.
    core::bind_from(g, "vantu.tidyrig.topology_broker", {"request_bringup_worker_server_shutdown"});
    core::bind_from(g, "vantu.tidyrig.launch_options", {"populate_base_bringup_parser"});
    core::bind_from(g, "vantu.tidyrig.exceptions", {"TopologyTerminatedDueToSignal", "BringupExceptionWithTraceback"});
    core::bind_from(g, "vantu.tidyrig.loader", {"TidyrigFileLoader"});
}

void load(py::module_ m) {
    // Returns before binding anything when bases_entry reports this module object as loaded
    // through the broker.
    if (bases_entry::loaded_through_broker(m)) return;
    const Scope g(m);
    g.set("__doc__", py::str(kDoc));
    g.set("__author__", py::str("vantu.tidyrig developers"));
    g.set("__contact__", py::str("tidyrig-dev@example.com"));
    g.set("__copyright__", py::str("Copyright (c) vantu.tidyrig developers"));
    g.set("__date__", py::str("2024-06-01"));
    // Only the two orchestrator bases are exported; TidyrigFactory and BaseCleaner are globals
    // outside `__all__`.
    g.set("__all__", py::list(py::make_tuple("BringUpBase", "BringUpWorkerBase")));
    core::mark_infrastructure(g);
    g.set("AUTOCONFIG_FORKED_LOG_PATTERN", py::str("{parent}_DeviceLaunch_:pid-{pid}"));

    // Libraries come first because the logger line below calls g("logging").
    bind_libraries(g);
    bind_collaborators(g);

    // Quiet until a bring-up log level is derived and applied.
    g.set("logger", g("logging").attr("getLogger")(g.name()));
    core::quiet_loggers(g, {"vantu.topology.loader"});

    // Used by topology_name through strftime; the colons it yields are replaced by underscores
    // there.
    g.set("TIME_FORMAT", py::str("%Y%b%d_%H:%M:%S.%f"));
    // Copied onto each orchestrator as _logical_device_keys_to_ignore and
    // _logical_interface_keys_to_ignore.
    g.set("LOGICAL_DEVICE_KEYS_TO_IGNORE", py::list(py::make_tuple("logical")));
    g.set("LOGICAL_INTERFACE_KEYS_TO_IGNORE", py::list(py::make_tuple("type", "alias", "boundToInterface")));
    // Copied by construct into each orchestrator's _max_post_launch_wait_min.
    g.set("DEFAULT_MAX_POST_LAUNCH_WAIT_MINUTES", py::int_(45));
    g.set("SECONDS_PER_MINUTE", py::int_(60));

    // Order matters: BaseCleaner is made from the factory global, BringUpWorkerBase from
    // BringUpBase, and add_testbed_members fills both namespaces before either class is built from
    // them.
    g.set("TidyrigFactory", make_tidyrig_factory(g));
    g.set("BaseCleaner", make_base_cleaner(g, g("TidyrigFactory")));
    py::dict base_ns = bringup_base_namespace(g);
    py::dict worker_ns = bringup_worker_base_namespace(g);
    add_testbed_members(g, base_ns, worker_ns);
    g.set("BringUpBase", make_bringup_base(g, base_ns));
    g.set("BringUpWorkerBase", make_bringup_worker_base(g, g("BringUpBase"), worker_ns));
}

}  // namespace
}  // namespace tidyrig::bases

TIDYRIG_MODULE(bases, tidyrig::bases::load)
