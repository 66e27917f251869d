// The proxy's constructor and its shared port cell: everything the forked
// worker server process inherits is prepared here, in the main process.
#include "topology_broker.hpp"

namespace tidyrig::topology_broker {
namespace {

const char* const kInitDoc =
    "Reads the proxy's own options, resolves and checks the orchestrator class, sets the bring-up\n"
    "log level and prepares the shared port cell. Nothing is started until the proxy is entered.";

const Name kAcquire{"acquire"};
const Name kArgvQuotingParser{"ArgvQuotingParser"};
const Name kBanner{"banner"};
const Name kBringupKey{"bringup"};
const Name kBringupWorkerBase{"BringUpWorkerBase"};
const Name kClassKey{"class"};
const Name kCleanFiles{"clean_files"};
const Name kCleanLoader{"clean_loader"};
const Name kDeriveAndSetLogLevel{"_derive_and_set_log_level"};
const Name kDispatch{"_dispatch"};
const Name kDunderDict{"__dict__"};
const Name kGetLock{"get_lock"};
const Name kGetLogger{"getLogger"};
const Name kInfo{"info"};
const Name kInit{"__init__"};
const Name kLevelToSet{"level_to_set"};
const Name kLoad{"load"};
const Name kLocalhost{"LOCALHOST"};
const Name kNoOrchestratorSpecified{"NoOrchestratorSpecified"};
const Name kOrchestrator{"orchestrator"};
const Name kParseCliArgs{"parse_cli_args"};
const Name kPopulateTopologyBrokerParser{"populate_topology_broker_parser"};
const Name kPopulateBaseBringupParser{"populate_base_bringup_parser"};
const Name kPrintUsage{"print_usage"};
const Name kRelease{"release"};
// Instance attribute holding the shared port cell; the _serverport property reads and writes
// through it.
const Name kServerportCell{"__serverport__"};
const Name kTranslate{"translate"};
const Name kValue{"value"};
const Name kValueFactory{"Value"};
const core::Keywords kAddHelpKeyword{"add_help"};

// Errors counted as a missing entry: KeyError for an absent key, TypeError for subscripting None
// or a non-mapping, and AttributeError for a missing attribute.
bool is_lookup_error(const py::error_already_set& e) {
    return e.matches(PyExc_KeyError) || e.matches(PyExc_TypeError) || e.matches(PyExc_AttributeError);
}

// True only for a dict, or a dict subclass, with at least one entry.
bool is_nonempty_mapping(py::handle value) { return PyDict_Check(value.ptr()) && core::truthy(value); }

// Takes the first key of clean_config['bringup'] in the dict's own order. A missing, non-mapping
// or empty section (IndexError) gives None after a debug line; other errors propagate.
py::object first_section_name(const Scope& g, py::handle base) {
    try {
        py::object bringup = core::getattr(base, kCleanConfig)[py::handle(kBringupKey)];
        return py::list(core::call_method(bringup, kKeys))[py::int_(0)];
    } catch (py::error_already_set& e) {
        if (!is_lookup_error(e) && !e.matches(PyExc_IndexError)) throw;
        const core::Handling handling(e);
        core::call_method(g(kLogger), kDebug, py::str("Could not find bringup worker class name."));
        return py::none();
    }
}

// The parser is stored on self before parsing. On a parse error the usage is printed and the same
// error is raised again. On success each parsed name becomes an attribute of self.
void parse_own_options(const Scope& g, py::handle self) {
    py::object parser = core::call(g(kArgvQuotingParser), kAddHelpKeyword, py::bool_(false));
    core::setattr(self, kCliParser, parser);
    core::call(g(kPopulateTopologyBrokerParser), parser);
    py::object parsed;
    try {
        parsed = core::call(g(kParseCliArgs), parser);
    } catch (py::error_already_set& e) {
        const core::Handling handling(e);
        core::call_method(parser, kPrintUsage);
        throw;
    }
    for (auto item : py::reinterpret_borrow<py::dict>(py::dict(parsed))) py::setattr(self, item.first, item.second);
}

// The orchestrator's base option set is parsed in the worker server process,
// where a refused value would end the worker in tracebacks: it is checked
// here too, so that the slip is told in one line, as the proxy's own are.
void check_orchestrator_options(const Scope& g) {
    // The parse result is thrown away: only a refusal matters, and it ends construction after the
    // usage line.
    py::object parser = core::call(g(kArgvQuotingParser), kAddHelpKeyword, py::bool_(false));
    core::call(g(kPopulateBaseBringupParser), parser);
    try {
        core::call(g(kParseCliArgs), parser);
    } catch (py::error_already_set& e) {
        const core::Handling handling(e);
        core::call_method(parser, kPrintUsage);
        throw;
    }
}

// bring_up_class is reset to None first, so a falsy orchestrator leaves it None for
// take_section_class to fill. An ordinary failure of translate is raised as a plain Exception
// chained to the original.
void resolve_named_class(const Scope& g, py::handle self) {
    core::setattr(self, kBringUpClass, py::none());
    py::object name = core::getattr(self, kOrchestrator);
    if (!core::truthy(name)) return;
    try {
        core::setattr(self, kBringUpClass, core::call(g(kTranslate), name));
        core::call_method(g(kLogger), kDebug, core::call_method(py::str("Import of {} successful."), kFormat, name));
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
        const core::Handling handling(e);
        core::raise_from(core::call(PyExc_Exception, py::str("Could not import bringup class.")), e.value());
    }
}

// A truthy clean_config from the caller wins. With no clean_files, the caller's value is returned
// as it is, for example None. Otherwise each file is passed as a separate positional argument to
// the loader's load, and only lookup errors are turned into a chained Exception.
py::object load_clean_config(const Scope& g, py::handle self, py::handle clean_config) {
    py::object files = core::getattr(self, kCleanFiles);
    if (core::truthy(clean_config) || !core::truthy(files)) return py::reinterpret_borrow<py::object>(clean_config);
    try {
        py::object loader = core::call(g(kCleanLoader));
        py::tuple paths(files);
        return core::checked(PyObject_Call(core::getattr(loader, kLoad).ptr(), paths.ptr(), nullptr));
    } catch (py::error_already_set& e) {
        if (!is_lookup_error(e)) throw;
        const core::Handling handling(e);
        core::raise_from(core::call(PyExc_Exception, py::str("Could not load clean configuration.")), e.value());
    }
}

// Runs only when a clean configuration exists and no bringup section was given. The section is
// stored on the BringUpBase class, not on self, so every instance shares it. A None name is turned
// into a KeyError so it takes the same debug-logged path as an absent entry.
void derive_section(const Scope& g, py::handle base, py::handle name) {
    if (!core::truthy(core::getattr(base, kCleanConfig)) || core::truthy(core::getattr(base, kBringupCleanConfig)))
        return;
    try {
        if (name.is_none()) core::raise(core::call(PyExc_KeyError, name));
        py::object section = core::getattr(base, kCleanConfig)[py::handle(kBringupKey)][name];
        core::setattr(base, kBringupCleanConfig, section);
    } catch (py::error_already_set& e) {
        if (!is_lookup_error(e)) throw;
        const core::Handling handling(e);
        core::call_method(g(kLogger), kDebug, py::str("Could not derive bringup clean configuration."));
    }
}

// The section's `class` entry is taken out in every case; a class named
// on the command line or by the caller wins over it.
void take_section_class(const Scope& g, py::handle self, py::handle base) {
    // pop takes 'class' out of the stored section itself. An absent key logs a debug line and
    // leaves bring_up_class as it was.
    py::object section = core::getattr(base, kBringupCleanConfig);
    if (!core::truthy(section)) return;
    py::object configured;
    try {
        configured = core::call_method(section, kPop, kClassKey);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        const core::Handling handling(e);
        core::call_method(g(kLogger), kDebug, py::str("The bringup class was not imported successfully."));
        return;
    }
    py::object named = core::getattr(self, kBringUpClass);
    // A class already named keeps precedence. The debug line appears only when the section named a
    // different truthy class.
    if (core::truthy(named)) {
        if (core::truthy(configured) && !named.equal(configured))
            core::call_method(
                g(kLogger), kDebug,
                core::call_method(py::str("Ignoring the bringup class {} specified as part of clean configuration."),
                                  kFormat, configured));
    } else {
        core::setattr(self, kBringUpClass, configured);
    }
}

void check_class(const Scope& g, py::handle self) {
    py::object cls = core::getattr(self, kBringUpClass);
    // A falsy class raises NoOrchestratorSpecified. A value that is not a class makes
    // PyObject_IsSubclass fail with a TypeError.
    if (!core::truthy(cls)) core::raise(core::call(g(kNoOrchestratorSpecified)));
    const int sub = core::check(PyObject_IsSubclass(cls.ptr(), g(kBringupWorkerBase).ptr()));
    if (!sub)
        core::raise(core::call(
            PyExc_Exception,
            core::call_method(
                py::str("The specified bringup class {} does not inherit from BringUpWorkerBase as required."), kFormat,
                cls)));
}

// Logs the banner and one debug block. Lists and configurations go through pprint.pformat, so
// nested values span several lines.
void log_summary(const Scope& g, py::handle self, py::handle base) {
    py::object logger = g(kLogger);
    core::call_method(logger, kDebug, core::call(g(kBanner), py::str("Bringup instantiated.")));
    py::object pformat = core::getattr(g(kPprint), kPformat);
    const py::str pattern(
        "clean_files={}\norchestrator={}\nbringup_log_level={}\nclean_config={}\nbringup_clean_config={}\ndebug={}");
    core::call_method(
        logger, kDebug,
        core::call_method(pattern, kFormat, core::call(pformat, core::getattr(self, kCleanFiles)),
                          core::getattr(self, kOrchestrator), core::getattr(self, kBringupLogLevel),
                          core::call(pformat, core::getattr(base, kCleanConfig)),
                          core::call(pformat, core::getattr(base, kBringupCleanConfig)), core::getattr(self, kDebug)));
}

// The constructor's named parameters, in their list order.
struct Given {
    py::handle orchestrator, clean_files, bringup_log_level, clean_config, bringup_clean_config, debug;
};

// The order of steps matters. The base __init__ runs first with the forwarded arguments, and
// defaults are set before option parsing. The class is resolved from the orchestrator option
// before the clean configuration can supply one, and the log level is derived only once the class
// is checked.
void construct(const Scope& g, const core::ClassCell& cls, const core::Args& a, py::handle self, const Given& given) {
    py::object base = g(kBringUpBase);
    core::call_super_forwarding(cls, self, kInit, a);
    core::setattr(self, kOrchestrator, given.orchestrator);
    core::setattr(self, kCleanFiles, given.clean_files);
    core::setattr(self, kBringupLogLevel, given.bringup_log_level);
    // Stored on BringUpBase itself. Anything other than a non-empty dict becomes a fresh empty
    // dict.
    core::setattr(base, kBringupCleanConfig,
                  is_nonempty_mapping(given.bringup_clean_config)
                      ? py::reinterpret_borrow<py::object>(given.bringup_clean_config)
                      : py::object(py::dict()));
    core::setattr(self, kSvrProcess, py::none());
    core::setattr(self, kHostname, g(kLocalhost));
    core::setattr(self, kIsServerStarted, py::bool_(false));
    // Goes through the _serverport property, so this first write creates the shared cell holding
    // 0.
    core::setattr(self, kServerport, g(kRequestKernelToAllocatePort));
    core::setattr(self, kServerpid, py::none());
    parse_own_options(g, self);
    check_orchestrator_options(g);
    // A text value 'None' becomes the None object. None itself also prints as 'None', but it fails
    // the text check and stays as it is.
    if (py::str(core::getattr(self, kBringupLogLevel)).equal(py::str("None")) &&
        PyUnicode_Check(core::getattr(self, kBringupLogLevel).ptr()))
        core::setattr(self, kBringupLogLevel, py::none());
    core::call_method(g(kLogger), kDebug, py::str("Detecting and importing the bringup worker class..."));
    // Sets the YAML loader's logger to the module global level_to_set before any clean file is
    // loaded.
    core::call_method(core::call_method(g(kLogging), kGetLogger, py::str("vantu.utils.yaml.loader")), kSetLevel,
                      g(kLevelToSet));
    resolve_named_class(g, self);
    core::setattr(base, kCleanConfig, load_clean_config(g, self, given.clean_config));
    py::object name = first_section_name(g, base);
    derive_section(g, base, name);
    take_section_class(g, self, base);
    check_class(g, self);
    core::call_method(self, kDeriveAndSetLogLevel);
    core::call_method(g(kLogger), kInfo,
                      core::call_method(py::str("Using the following bringup class : {}."), kFormat,
                                        core::getattr(self, kBringUpClass)));
    py::object orchestrator_class = core::getattr(self, kBringUpClass);
    // Attaches the module's _dispatch and test_connection to the orchestrator class under their
    // own __name__. This changes the class object itself for every user of it.
    for (const Name* fn : {&kDispatch, &kTestConnection}) {
        py::object f = g(*fn);
        core::check(PyObject_SetAttr(orchestrator_class.ptr(), core::getattr(f, kDunderName).ptr(), f.ptr()));
    }
    core::setattr(self, kManagerCliHelpDetails, py::list());
    core::setattr(self, kManagerCliUsageDetails, py::list());
    core::setattr(self, kBringupWorker, py::none());
    core::setattr(self, kBringupArgs, a.varargs());
    core::setattr(self, kBringupKwargs, a.varkw());
    core::setattr(self, kDebug, given.debug);
    log_summary(g, self, base);
}

// The shared cell's value under its lock.
py::object read_port(py::handle self) {
    // The lock is released on scope exit even if reading value raises. The cell exists only after
    // a first write, which construct makes.
    py::object cell = core::getattr(self, kServerportCell);
    py::object lock = core::call_method(cell, kGetLock);
    core::call_method(lock, kAcquire);
    const auto releasing = core::on_scope_exit([&] { core::call_method(lock, kRelease); });
    return core::getattr(cell, kValue);
}

void write_port(const Scope& g, py::handle self, py::handle value) {
    py::object own = core::getattr(self, kDunderDict);
    // The test looks at the instance's own __dict__, so each proxy gets its own cell even if the
    // class or a base has one. The cell is a fork-context Value of C type 'i' starting at 0,
    // shared with processes forked later.
    if (!core::check(PyDict_Contains(own.ptr(), kServerportCell.ptr())))
        core::setattr(self, kServerportCell,
                      core::call_method(g(kForkContext), kValueFactory, py::str("i"), py::int_(0)));
    py::object cell = core::getattr(self, kServerportCell);
    py::object lock = core::call_method(cell, kGetLock);
    core::call_method(lock, kAcquire);
    const auto releasing = core::on_scope_exit([&] { core::call_method(lock, kRelease); });
    core::setattr(cell, kValue, value);
}

}  // namespace

void add_construction_members(const Scope& g, const core::ClassCell& cls, py::dict& ns) {
    const std::string mod = g.name();
    py::object get =
        core::function({mod, "BringUp._serverport", "self"}, [](py::handle self) { return read_port(self); });
    py::object set = core::function({mod, "BringUp._serverport", "self, value"},
                                    [g](py::handle self, py::handle value) { write_port(g, self, value); });
    ns["_serverport"] = core::property(get, set, "The port in the shared port cell (0: none yet, 1: failed).");
    // All named parameters are keyword-only. Other positional and keyword arguments reach the base
    // __init__ and are kept as bringup_args and bringup_kwargs.
    ns["__init__"] = core::method(
        {mod, "BringUp.__init__",
         "self, *args, orchestrator=None, clean_files=None, bringup_log_level=None, clean_config=None, "
         "bringup_clean_config=None, debug=False, **kwargs",
         kInitDoc},
        [g, cls](const core::Args& a, py::handle self, py::handle orchestrator, py::handle clean_files,
                 py::handle bringup_log_level, py::handle clean_config, py::handle bringup_clean_config,
                 py::handle debug) {
            construct(g, cls, a, self,
                      {orchestrator, clean_files, bringup_log_level, clean_config, bringup_clean_config, debug});
        });
}

}  // namespace tidyrig::topology_broker
