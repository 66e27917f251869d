// Construction of an orchestrator in the worker server process: settings from
// keywords, then from the command line; the testbeds and logical device lists
// class-wide; the topology name; the event loop. It launches nothing.
#include "orchestrator.hpp"

namespace tidyrig::bases {
namespace {

// Parameters after *args are keyword-only; their order matches InitArgs and the lambda in
// add_construction_members.
const char* const kInitParams =
    "self, *args, topology_name=None, interactive=False, jobkit=False, taskid=None, runinfo_dir=None, "
    "testbed_file=None, logical_testbed_file=None, clean_config=None, bringup_clean_config=None, "
    "bringup_log_level=None, skip_teardown=False, tb_yaml_output_file_name=None, **kwargs";

const char* const kInitDoc =
    "Builds the orchestrator; a plug-in's constructor calls it first, with all its arguments.\n"
    "\n"
    "Options of the orchestrator worker option set on the command line replace the keywords of the\n"
    "same name.";

const core::Name kSuper{"super"};
const core::Name kDunderInit{"__init__"};
const core::Name kGetTime{"get_time"}, kStrftime{"strftime"}, kTimeFormat{"TIME_FORMAT"};
const core::Name kArgv{"argv"}, kSplit{"split"}, kNormpath{"normpath"};
const core::Name kBanner{"banner"};
const core::Name kParseCliArgs{"parse_cli_args"}, kPrintUsage{"print_usage"};
const core::Name kLogicalDeviceKeysToIgnoreGlobal{"LOGICAL_DEVICE_KEYS_TO_IGNORE"};
const core::Name kLogicalInterfaceKeysToIgnoreGlobal{"LOGICAL_INTERFACE_KEYS_TO_IGNORE"};
const core::Name kBringupGlobals{"bringup_globals"}, kBringupInstances{"bringup_instances"};
const core::Name kArgvQuotingParser{"ArgvQuotingParser"}, kPopulateBaseBringupParser{"populate_base_bringup_parser"};
const core::Name kLevelToSet{"level_to_set"};
// `yaml_loader` is the global bound to the YAML Loader class; `load` and `load_arbitrary` are the
// two loader methods load_testbed_file can be given.
const core::Name kYamlLoader{"yaml_loader"}, kLoadArbitrary{"load_arbitrary"};
const core::Name kOutputCleanConfig{"output_clean_config"};
const core::Name kLogicalVirtualDevices{"logical_virtual_devices"};
const core::Name kLogicalPhysicalDevices{"logical_physical_devices"};
const core::Name kGetLogicalVirtualDevices{"_get_logical_virtual_devices"};
const core::Name kGetLogicalPhysicalDevices{"_get_logical_physical_devices"};
const core::Name kGetLogicalDevices{"_get_logical_devices"};
const core::Name kDefaultMaxPostLaunchWaitMinutes{"DEFAULT_MAX_POST_LAUNCH_WAIT_MINUTES"};
const core::Keywords kAddHelp{"add_help"};

const core::Name kInputFileProblem{"input_file_problem"}, kLoadError{"LoadError"};
const core::Name kSuppressContext{"__suppress_context__"};

// A testbed file as the loader reads it (`how`: its method). Where the
// loader fails on a file that is not UTF-8 text or not YAML, the error is
// one line naming the file, by the settings file's rule: the loader's own
// may quote the file's text, a password included, and is not kept.
py::object load_testbed_file(const Scope& g, py::handle path, const core::Name& how, const char* what) {
    // A new loader is made for each call; the static testbed is read with load_arbitrary, the
    // logical one with load.
    try {
        return core::call_method(core::call(g(kYamlLoader)), how, path);
    } catch (py::error_already_set& e) {
        // Only ordinary errors for a path given as text get the one-line form; any other error, or
        // one where input_file_problem returns None, is re-raised unchanged.
        if (!core::is_ordinary(e) || !PyUnicode_Check(path.ptr())) throw;
        py::object problem = core::call(g(kInputFileProblem), path);
        if (problem.is_none()) throw;
        py::object error = core::call(g(kLoadError), core::format("%s file %R: %S", what, path.ptr(), problem.ptr()));
        // __suppress_context__ hides the caught loader error when the new error is shown.
        core::setattr(error, kSuppressContext, py::bool_(true));
        core::raise(error);
    }
}

py::object logger_named(const Scope& g, const char* name) {
    return core::call_method(g(kLogging), kGetLogger, py::str(name));
}

// The value itself when it is set, else a new empty mapping.
py::object given_or_empty(py::handle value) {
    // None, {} and any other falsy value give a fresh dict; a non-empty mapping is kept as the
    // same object.
    if (core::truthy(value)) return py::reinterpret_borrow<py::object>(value);
    return py::dict();
}

// The first word of the program name, reduced to its last path component;
// empty when the process has no program name.
py::object command_base_name(const Scope& g) {
    // Example: argv[0] "/opt/tools/launch.py --fast" splits into two words and gives "launch.py".
    py::object argv = core::getattr(g(kSys), kArgv);
    if (py::len(argv) == 0) return py::str("");
    py::list words = core::call_method(py::object(argv[py::int_(0)]), kSplit);
    // An argv[0] that is empty or only whitespace splits into no words.
    if (py::len(words) == 0) return py::str("");
    return core::call_method(core::getattr(g(kOs), kPath), kBasename, py::object(words[0]));
}

// The run-info directory's last component; a trailing "/" does not make it
// empty.
py::object run_directory_name(const Scope& g, py::handle runinfo_dir) {
    py::object path = core::getattr(g(kOs), kPath);
    // Example: "/runs/job7/" normalises to "/runs/job7" and gives "job7", where basename alone
    // would give "".
    return core::call_method(path, kBasename, core::call_method(path, kNormpath, runinfo_dir));
}

// Under jobkit with topology_name "lab" and taskid 12, the name is "lab_<stamp>_12"; under jobkit
// with no name, runinfo_dir "/runs/job7" and taskid 12, it is "job7_12" with no stamp; otherwise
// it is the name, or the program's base name, then "_<stamp>".
py::object topology_name(const Scope& g, py::handle self) {
    py::object now = core::call(g(kGetTime));
    py::object stamp = core::call_method(now, kStrftime, g(kTimeFormat));
    py::object requested = core::getattr(self, kTopologyName);
    py::object name;
    if (core::truthy(core::getattr(self, kJobkit))) {
        py::object taskid = core::getattr(self, kTaskid);
        // Any falsy taskid, 0 included, adds no suffix.
        py::object suffix = core::truthy(taskid) ? format_text("_{}", taskid) : py::str("");
        if (core::truthy(requested))
            name = format_text("{}_{}{}", requested, stamp, suffix);
        else
            name = format_text("{}{}", run_directory_name(g, core::getattr(self, kRuninfoDir)), suffix);
    } else {
        name = format_text("{}_{}", core::truthy(requested) ? requested : command_base_name(g), stamp);
    }
    // Every colon is replaced, those of the time stamp and any in the requested name alike.
    return core::replace(name, py::str(":"), py::str("_"));
}

// Pretty-printed for the debug record, secrets masked.
py::object shown(const Scope& g, py::handle data) {
    return core::call_method(g(kPprint), kPformat, core::redact_secrets(data));
}

void log_settings(const Scope& g, py::handle self) {
    py::object logger = g(kLogger);
    core::call_method(logger, kDebug, core::call(g(kBanner), py::str("BringUpWorkerBase instantiated.")));
    // The clean configuration can be large: format it only for a record
    // that is going to be emitted.
    if (!core::truthy(core::call_method(logger, kIsEnabledFor, core::getattr(g(kLogging), kDEBUG)))) return;
    // clean_config and bringup_clean_config are read from BringUpBase, where construct stores them
    // for all instances.
    py::object base = g(kBringUpBase);
    py::list lines;
    auto add = [&](const char* pattern, py::handle value) { lines.append(format_text(pattern, value)); };
    add("interactive={}", core::getattr(self, kInteractive));
    add("jobkit={}", core::getattr(self, kJobkit));
    add("taskid={}", core::getattr(self, kTaskid));
    add("runinfo_dir={}", core::getattr(self, kRuninfoDir));
    add("testbed_file={}", core::getattr(self, kTestbedFile));
    add("logical_testbed_file={}", core::getattr(self, kLogicalTestbedFile));
    add("clean_config={}", shown(g, core::getattr(base, kCleanConfig)));
    add("bringup_clean_config={}", shown(g, core::getattr(base, kBringupCleanConfig)));
    add("bringup_log_level={}", core::getattr(self, kBringupLogLevel));
    add("tb_yaml_output_file_name={}", core::getattr(self, kTbYamlOutputFileName));
    add("skip_teardown={}", core::getattr(self, kSkipTeardown));
    core::call_method(logger, kDebug, core::join(py::str("\n"), lines));
}

// Reads the orchestrator worker option set; a bad command line shows the
// usage and ends the construction through the stored-error protocol.
py::object parse_options(py::handle self, const Scope& g) {
    // The parser is the one construct stores on self before calling this.
    py::object parser = core::getattr(self, kBaseCliParser);
    try {
        return core::call(g(kParseCliArgs), parser);
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
        const core::Handling handling(e);
        core::call_method(parser, kPrintUsage);
        // _raise_exception requests the worker server shutdown and raises the user-facing error;
        // the usage is printed before that.
        core::call_method(self, kRaiseException, e.value());
        throw;  // not reached: the protocol raises
    }
}

// The constructor's named parameters, in the order of its parameter list.
struct InitArgs {
    // Borrowed handles, valid only while the constructor call that supplies them is running.
    py::handle self, topology_name, interactive, jobkit, taskid, runinfo_dir, testbed_file, logical_testbed_file,
        clean_config, bringup_clean_config, bringup_log_level, skip_teardown, tb_yaml_output_file_name;
};

// Order matters throughout: the base initialisers, the keyword settings, registration, the command
// line, the testbed files, the log level, then the derived state that reads all of these.
void construct(const Scope& g, const core::Args& a, const InitArgs& p) {
    py::handle self = p.self;
    py::object base = g(kBringUpBase), worker = g(kBringUpWorkerBase);

    // Runs first so that base initialisers, such as BringUpBase.__init__, which sets
    // bringup_log_level to None, cannot overwrite the settings below.
    a.forward(core::getattr(core::call(g(kSuper), worker, self), kDunderInit));

    // Stored on the BringUpBase class, not the instance, so each construction replaces the values
    // every orchestrator sees.
    core::setattr(base, kCleanConfig, given_or_empty(p.clean_config));
    core::setattr(base, kBringupCleanConfig, given_or_empty(p.bringup_clean_config));

    core::setattr(self, kInteractive, p.interactive);
    core::setattr(self, kJobkit, p.jobkit);
    core::setattr(self, kTaskid, p.taskid);
    core::setattr(self, kRuninfoDir, p.runinfo_dir);
    core::setattr(self, kTopologyName, p.topology_name);
    core::setattr(self, kTestbedFile, p.testbed_file);
    core::setattr(self, kLogicalTestbedFile, p.logical_testbed_file);
    // A set level is kept as text; any falsy value becomes None.
    core::setattr(self, kBringupLogLevel,
                  core::truthy(p.bringup_log_level) ? py::object(py::str(p.bringup_log_level)) : none());
    core::setattr(self, kTbYamlOutputFileName, p.tb_yaml_output_file_name);
    core::setattr(self, kSkipTeardown, p.skip_teardown);
    core::setattr(self, kHelp, py::bool_(false));

    core::setattr(self, kLogicalDeviceKeysToIgnore, g(kLogicalDeviceKeysToIgnoreGlobal));
    core::setattr(self, kLogicalInterfaceKeysToIgnore, g(kLogicalInterfaceKeysToIgnoreGlobal));

    // Registered before anything can fail, so that the signal guard and the
    // teardown of all topologies see it.
    py::object instances = g(kBringupGlobals)[py::handle(kBringupInstances)];
    core::call_method(instances, kAppend, self);

    // With add_help off the parser gets no -h option of its own; populate_base_bringup_parser then
    // adds the worker options.
    py::object parser = core::call(g(kArgvQuotingParser), kAddHelp, py::bool_(false));
    core::setattr(self, kBaseCliParser, parser);
    core::call(g(kPopulateBaseBringupParser), parser);

    py::object cliargs = parse_options(self, g);
    // Every parsed option becomes an attribute of the same name, replacing the keyword value set
    // above.
    for (py::handle item : core::call_method(cliargs, kItems)) {
        auto [name, value] = core::unpack<2>(item);
        core::check(PyObject_SetAttr(self.ptr(), name.ptr(), value.ptr()));
    }
    // A command line can pass the text "None". As text it would count as an explicit level, map to
    // INFO and hide the section's log_level, so it is reset to None.
    if (core::getattr(self, kBringupLogLevel).equal(py::str("None"))) core::setattr(self, kBringupLogLevel, none());

    py::object yaml_logger = logger_named(g, "vantu.utils.yaml.loader");
    core::call_method(yaml_logger, kSetLevel, g(kLevelToSet));
    // Testbed configs are stored on BringUpWorkerBase and shared by all instances; when no file is
    // named, the class attribute is left as it was.
    if (core::truthy(core::getattr(self, kTestbedFile))) {
        core::setattr(worker, kStaticTestbedConfig,
                      load_testbed_file(g, core::getattr(self, kTestbedFile), kLoadArbitrary, "Testbed"));
    }
    if (core::truthy(core::getattr(self, kLogicalTestbedFile))) {
        core::setattr(worker, kLogicalTestbedConfig,
                      load_testbed_file(g, core::getattr(self, kLogicalTestbedFile), kLoad, "Logical testbed"));
    }

    // Runs after the command line and testbed files, so an option-given bringup_log_level counts,
    // and before log_settings, whose debug check then sees the new level.
    core::call_method(self, kDeriveAndSetLogLevel);
    log_settings(g, self);

    core::setattr(self, kTestbedConfig, py::dict());
    core::setattr(self, kOutputCleanConfig, py::dict());
    // Derived only now, after the command line may have changed jobkit, taskid, runinfo_dir or
    // topology_name.
    core::setattr(self, kTopologyName, topology_name(g, self));
    core::setattr(self, kDevNameXref, py::dict());
    core::setattr(self, kDevIntfXref, py::dict());
    core::setattr(self, kEnhancedLogicalTestbedConfig, py::dict());
    core::setattr(self, kLoopStoredException, none());
    core::setattr(self, kShuttingDown, py::bool_(false));
    // Other orchestrators in this thread can share this loop; see process_event_loop.
    core::setattr(self, kEventLoop, process_event_loop(g));
    core::setattr(self, kLaunchTopologyTask, none());
    core::setattr(self, kTearDownTopologyTask, none());
    core::setattr(self, kCliHelpDetails, py::list());
    core::setattr(self, kCliUsageDetails, py::list());

    // Computed after the logical testbed is loaded; the device lists go on the classes, so each
    // construction replaces them for every instance.
    core::setattr(worker, kLogicalVirtualDevices, core::call_method(self, kGetLogicalVirtualDevices));
    core::setattr(worker, kLogicalPhysicalDevices, core::call_method(self, kGetLogicalPhysicalDevices));
    core::setattr(base, kLogicalDevices, core::call_method(self, kGetLogicalDevices));

    core::setattr(self, kActualDevices, py::list());
    core::setattr(self, kMaxPostLaunchWaitMin, g(kDefaultMaxPostLaunchWaitMinutes));
}

}  // namespace

void add_construction_members(const Scope& g, py::dict& ns) {
    const std::string mod = g.name();
    ns["__init__"] =
        core::method({mod, "BringUpWorkerBase.__init__", kInitParams, kInitDoc},
                     [g](const core::Args& a, py::handle self, py::handle topology_name, py::handle interactive,
                         py::handle jobkit, py::handle taskid, py::handle runinfo_dir, py::handle testbed_file,
                         py::handle logical_testbed_file, py::handle clean_config, py::handle bringup_clean_config,
                         py::handle bringup_log_level, py::handle skip_teardown, py::handle tb_yaml_output_file_name) {
                         construct(g, a,
                                   {self, topology_name, interactive, jobkit, taskid, runinfo_dir, testbed_file,
                                    logical_testbed_file, clean_config, bringup_clean_config, bringup_log_level,
                                    skip_teardown, tb_yaml_output_file_name});
                     });
    ns["set_interactive"] =
        core::method({mod, "BringUpWorkerBase.set_interactive", "self, interactive",
                      "Sets `interactive`; for the RPC client, which cannot assign members."},
                     [g](py::handle self, py::handle interactive) {
                         // Logged before the change; the value is stored as given, not converted
                         // to bool.
                         core::call_method(g(kLogger), kDebug, format_text("Setting interactive to {}.", interactive));
                         core::setattr(self, kInteractive, interactive);
                     });
    ns["_set_log_level"] = core::method(
        {mod, "BringUpWorkerBase._set_log_level", "self, level",
         "Sets the level of this module's logger and of the signal guard's and package utilities' loggers.\n"
         "A plug-in's override calls it first, then sets its own loggers."},
        [g](py::handle, py::handle level) {
            py::object logger = g(kLogger);
            // The level is set before the debug record, so that record already follows the new
            // level.
            core::call_method(logger, kSetLevel, level);
            core::call_method(logger, kDebug, format_text("Set log level : {}", level));
            // Loggers are fetched by name on each call; getLogger returns the same logger object
            // for the same name.
            core::call_method(logger_named(g, "vantu.tidyrig.signal_guard"), kSetLevel, level);
            core::call_method(logger_named(g, "vantu.tidyrig.utils"), kSetLevel, level);
        });
}

}  // namespace tidyrig::bases
