// Construction of an orchestrator in the worker server process: settings from
// keywords, then from the command line; the testbeds and logical device lists
// class-wide; the topology name; the event loop. It launches nothing.
#include "orchestrator.hpp"

namespace tidyrig::bases {
namespace {

const char* const kInitParams =
    "self, *args, topology_name=None, interactive=False, jobkit=False, taskid=None, runinfo_dir=None, "
    "testbed_file=None, logical_testbed_file=None, clean_config=None, bringup_clean_config=None, "
    "bringup_log_level=None, skip_teardown=False, tb_yaml_output_file_name=None, **kwargs";

const char* const kInitDoc =
    "Builds the orchestrator; a plug-in's constructor calls it first, with all its arguments.\n"
    "\n"
    "Options of the orchestrator worker option set on the command line replace the keywords of the\n"
    "same name.";

py::object logger_named(const Scope& g, const char* name) { return g("logging").attr("getLogger")(name); }

// The value itself when it is set, else a new empty mapping.
py::object given_or_empty(py::handle value) {
    if (core::truthy(value)) return py::reinterpret_borrow<py::object>(value);
    return py::dict();
}

// The first word of the program name, reduced to its last path component;
// empty when the process has no program name.
py::object command_base_name(const Scope& g) {
    py::object argv = g("sys").attr("argv");
    if (py::len(argv) == 0) return py::str("");
    py::list words = argv[py::int_(0)].attr("split")();
    if (py::len(words) == 0) return py::str("");
    return g("os").attr("path").attr("basename")(words[0]);
}

// The run-info directory's last component; a trailing "/" does not make it
// empty.
py::object run_directory_name(const Scope& g, py::handle runinfo_dir) {
    py::object path = g("os").attr("path");
    return path.attr("basename")(path.attr("normpath")(runinfo_dir));
}

py::object topology_name(const Scope& g, py::handle self) {
    py::object stamp = g("get_time")().attr("strftime")(g("TIME_FORMAT"));
    py::object requested = self.attr("topology_name");
    py::object name;
    if (core::truthy(self.attr("jobkit"))) {
        py::object taskid = self.attr("taskid");
        py::object suffix = core::truthy(taskid) ? py::str("_{}").format(taskid) : py::str("");
        if (core::truthy(requested))
            name = py::str("{}_{}{}").format(requested, stamp, suffix);
        else
            name = py::str("{}{}").format(run_directory_name(g, self.attr("runinfo_dir")), suffix);
    } else {
        name = py::str("{}_{}").format(core::truthy(requested) ? requested : command_base_name(g), stamp);
    }
    return name.attr("replace")(":", "_");
}

// Pretty-printed for the debug record, secrets masked.
py::object shown(const Scope& g, py::handle data) { return g("pprint").attr("pformat")(core::redact_secrets(data)); }

void log_settings(const Scope& g, py::handle self) {
    py::object logger = g("logger");
    logger.attr("debug")(g("banner")("BringUpWorkerBase instantiated."));
    // The clean configuration can be large: format it only for a record
    // that is going to be emitted.
    if (!core::truthy(logger.attr("isEnabledFor")(g("logging").attr("DEBUG")))) return;
    py::object base = g("BringUpBase");
    py::list lines;
    auto add = [&](const char* pattern, py::handle value) { lines.append(py::str(pattern).format(value)); };
    add("interactive={}", self.attr("interactive"));
    add("jobkit={}", self.attr("jobkit"));
    add("taskid={}", self.attr("taskid"));
    add("runinfo_dir={}", self.attr("runinfo_dir"));
    add("testbed_file={}", self.attr("testbed_file"));
    add("logical_testbed_file={}", self.attr("logical_testbed_file"));
    add("clean_config={}", shown(g, base.attr("clean_config")));
    add("bringup_clean_config={}", shown(g, base.attr("bringup_clean_config")));
    add("bringup_log_level={}", self.attr("bringup_log_level"));
    add("tb_yaml_output_file_name={}", self.attr("tb_yaml_output_file_name"));
    add("skip_teardown={}", self.attr("skip_teardown"));
    logger.attr("debug")(py::str("\n").attr("join")(lines));
}

// Reads the orchestrator worker option set; a bad command line shows the
// usage and ends the construction through the stored-error protocol.
py::object parse_options(py::handle self, const Scope& g) {
    py::object parser = self.attr("base_cli_parser");
    try {
        return g("parse_cli_args")(parser);
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
        const core::Handling handling(e);
        parser.attr("print_usage")();
        self.attr("_raise_exception")(e.value());
        throw;  // not reached: the protocol raises
    }
}

void construct(const Scope& g, const core::Args& a) {
    py::object self = a["self"];
    py::object base = g("BringUpBase"), worker = g("BringUpWorkerBase");

    g("super")(worker, self).attr("__init__")(*a.varargs(), **a.varkw());

    base.attr("clean_config") = given_or_empty(a["clean_config"]);
    base.attr("bringup_clean_config") = given_or_empty(a["bringup_clean_config"]);

    for (const char* name :
         {"interactive", "jobkit", "taskid", "runinfo_dir", "topology_name", "testbed_file", "logical_testbed_file"})
        py::setattr(self, name, a[name]);
    py::object level = a["bringup_log_level"];
    self.attr("bringup_log_level") = core::truthy(level) ? py::object(py::str(level)) : none();
    self.attr("tb_yaml_output_file_name") = a["tb_yaml_output_file_name"];
    self.attr("skip_teardown") = a["skip_teardown"];
    self.attr("help") = py::bool_(false);

    self.attr("_logical_device_keys_to_ignore") = g("LOGICAL_DEVICE_KEYS_TO_IGNORE");
    self.attr("_logical_interface_keys_to_ignore") = g("LOGICAL_INTERFACE_KEYS_TO_IGNORE");

    // Registered before anything can fail, so that the signal guard and the
    // teardown of all topologies see it.
    g("bringup_globals")["bringup_instances"].attr("append")(self);

    py::object parser = g("ArgvQuotingParser")(py::arg("add_help") = false);
    self.attr("base_cli_parser") = parser;
    g("populate_base_bringup_parser")(parser);

    py::object cliargs = parse_options(self, g);
    for (py::handle item : cliargs.attr("items")()) {
        const auto entry = py::reinterpret_borrow<py::tuple>(item);
        py::setattr(self, entry[0], entry[1]);
    }
    if (py::object(self.attr("bringup_log_level")).equal(py::str("None"))) self.attr("bringup_log_level") = none();

    logger_named(g, "vantu.utils.yaml.loader").attr("setLevel")(g("level_to_set"));
    if (core::truthy(self.attr("testbed_file")))
        worker.attr("static_testbed_config") = g("yaml_loader")().attr("load_arbitrary")(self.attr("testbed_file"));
    if (core::truthy(self.attr("logical_testbed_file")))
        worker.attr("logical_testbed_config") = g("yaml_loader")().attr("load")(self.attr("logical_testbed_file"));

    self.attr("_derive_and_set_log_level")();
    log_settings(g, self);

    self.attr("testbed_config") = py::dict();
    self.attr("output_clean_config") = py::dict();
    self.attr("topology_name") = topology_name(g, self);
    self.attr("dev_name_xref") = py::dict();
    self.attr("dev_intf_xref") = py::dict();
    self.attr("enhanced_logical_testbed_config") = py::dict();
    self.attr("_loop_stored_exception") = none();
    self.attr("shutting_down") = py::bool_(false);
    self.attr("event_loop") = g("asyncio").attr("get_event_loop")();
    self.attr("launch_topology_task") = none();
    self.attr("tear_down_topology_task") = none();
    self.attr("cli_help_details") = py::list();
    self.attr("cli_usage_details") = py::list();

    worker.attr("logical_virtual_devices") = self.attr("_get_logical_virtual_devices")();
    worker.attr("logical_physical_devices") = self.attr("_get_logical_physical_devices")();
    base.attr("logical_devices") = self.attr("_get_logical_devices")();

    self.attr("actual_devices") = py::list();
    self.attr("_max_post_launch_wait_min") = g("DEFAULT_MAX_POST_LAUNCH_WAIT_MINUTES");
}

}  // namespace

void add_construction_members(const Scope& g, py::dict& ns) {
    const std::string mod = g.name();
    ns["__init__"] = core::method({mod, "BringUpWorkerBase.__init__", kInitParams, kInitDoc}, [g](const core::Args& a) {
        construct(g, a);
        return none();
    });
    ns["set_interactive"] =
        core::method({mod, "BringUpWorkerBase.set_interactive", "self, interactive",
                      "Sets `interactive`; for the RPC client, which cannot assign members."},
                     [g](const core::Args& a) {
                         py::object value = a["interactive"];
                         g("logger").attr("debug")(py::str("Setting interactive to {}.").format(value));
                         a["self"].attr("interactive") = value;
                         return none();
                     });
    ns["_set_log_level"] = core::method(
        {mod, "BringUpWorkerBase._set_log_level", "self, level",
         "Sets the level of this module's logger and of the signal guard's and package utilities' loggers.\n"
         "A plug-in's override calls it first, then sets its own loggers."},
        [g](const core::Args& a) {
            py::object level = a["level"];
            py::object logger = g("logger");
            logger.attr("setLevel")(level);
            logger.attr("debug")(py::str("Set log level : {}").format(level));
            logger_named(g, "vantu.tidyrig.signal_guard").attr("setLevel")(level);
            logger_named(g, "vantu.tidyrig.utils").attr("setLevel")(level);
            return none();
        });
}

}  // namespace tidyrig::bases
