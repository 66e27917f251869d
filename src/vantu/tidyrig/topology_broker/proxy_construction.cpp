// The proxy's constructor and its shared port cell: everything the forked
// worker server process inherits is prepared here, in the main process.
#include "topology_broker.hpp"

namespace tidyrig::topology_broker {
namespace {

const char* const kInitDoc =
    "Reads the proxy's own options, resolves and checks the orchestrator class, sets the bring-up\n"
    "log level and prepares the shared port cell. Nothing is started until the proxy is entered.";

bool is_lookup_error(const py::error_already_set& e) {
    return e.matches(PyExc_KeyError) || e.matches(PyExc_TypeError) || e.matches(PyExc_AttributeError);
}

bool is_nonempty_mapping(py::handle value) { return PyDict_Check(value.ptr()) && core::truthy(value); }

py::object first_section_name(const Scope& g, py::handle base) {
    try {
        py::object bringup = base.attr("clean_config")[py::str("bringup")];
        return py::list(bringup.attr("keys")())[py::int_(0)];
    } catch (py::error_already_set& e) {
        if (!is_lookup_error(e) && !e.matches(PyExc_IndexError)) throw;
        const core::Handling handling(e);
        g("logger").attr("debug")("Could not find bringup worker class name.");
        return py::none();
    }
}

void parse_own_options(const Scope& g, py::handle self) {
    py::object parser = g("ArgvQuotingParser")(py::arg("add_help") = false);
    self.attr("cli_parser") = parser;
    g("populate_topology_broker_parser")(parser);
    py::object parsed;
    try {
        parsed = g("parse_cli_args")(parser);
    } catch (py::error_already_set& e) {
        const core::Handling handling(e);
        parser.attr("print_usage")();
        throw;
    }
    for (auto item : py::reinterpret_borrow<py::dict>(py::dict(parsed))) py::setattr(self, item.first, item.second);
}

void resolve_named_class(const Scope& g, py::handle self) {
    self.attr("bring_up_class") = py::none();
    py::object name = self.attr("orchestrator");
    if (!core::truthy(name)) return;
    try {
        self.attr("bring_up_class") = g("translate")(name);
        g("logger").attr("debug")(py::str("Import of {} successful.").format(name));
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
        const core::Handling handling(e);
        core::raise_from(py::handle(PyExc_Exception)("Could not import bringup class."), e.value());
    }
}

py::object load_clean_config(const Scope& g, py::handle self, py::handle clean_config) {
    py::object files = self.attr("clean_files");
    if (core::truthy(clean_config) || !core::truthy(files)) return py::reinterpret_borrow<py::object>(clean_config);
    try {
        return g("clean_loader")().attr("load")(*py::tuple(files));
    } catch (py::error_already_set& e) {
        if (!is_lookup_error(e)) throw;
        const core::Handling handling(e);
        core::raise_from(py::handle(PyExc_Exception)("Could not load clean configuration."), e.value());
    }
}

void derive_section(const Scope& g, py::handle base, py::handle name) {
    if (!core::truthy(base.attr("clean_config")) || core::truthy(base.attr("bringup_clean_config"))) return;
    try {
        if (name.is_none()) core::raise(py::handle(PyExc_KeyError)(name));
        base.attr("bringup_clean_config") = base.attr("clean_config")[py::str("bringup")][name];
    } catch (py::error_already_set& e) {
        if (!is_lookup_error(e)) throw;
        const core::Handling handling(e);
        g("logger").attr("debug")("Could not derive bringup clean configuration.");
    }
}

// The section's `class` entry is taken out in every case; a class named
// on the command line or by the caller wins over it.
void take_section_class(const Scope& g, py::handle self, py::handle base) {
    py::object section = base.attr("bringup_clean_config");
    if (!core::truthy(section)) return;
    py::object configured;
    try {
        configured = section.attr("pop")("class");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        const core::Handling handling(e);
        g("logger").attr("debug")("The bringup class was not imported successfully.");
        return;
    }
    py::object named = self.attr("bring_up_class");
    if (core::truthy(named)) {
        if (core::truthy(configured) && !named.equal(configured))
            g("logger").attr("debug")(
                py::str("Ignoring the bringup class {} specified as part of clean configuration.").format(configured));
    } else {
        self.attr("bring_up_class") = configured;
    }
}

void check_class(const Scope& g, py::handle self) {
    py::object cls = self.attr("bring_up_class");
    if (!core::truthy(cls)) core::raise(g("NoOrchestratorSpecified")());
    const int sub = PyObject_IsSubclass(cls.ptr(), g("BringUpWorkerBase").ptr());
    if (sub < 0) throw py::error_already_set();
    if (!sub)
        core::raise(py::handle(PyExc_Exception)(
            py::str("The specified bringup class {} does not inherit from BringUpWorkerBase as required.")
                .format(cls)));
}

void log_summary(const Scope& g, py::handle self, py::handle base) {
    py::object logger = g("logger");
    logger.attr("debug")(g("banner")("Bringup instantiated."));
    py::object pformat = g("pprint").attr("pformat");
    logger.attr("debug")(
        py::str(
            "clean_files={}\norchestrator={}\nbringup_log_level={}\nclean_config={}\nbringup_clean_config={}\ndebug={}")
            .format(pformat(self.attr("clean_files")), self.attr("orchestrator"), self.attr("bringup_log_level"),
                    pformat(base.attr("clean_config")), pformat(base.attr("bringup_clean_config")),
                    self.attr("debug")));
}

void construct(const Scope& g, const core::ClassCell& cls, const core::Args& a) {
    py::handle self = a["self"];
    py::object base = g("BringUpBase");
    g("super")(*cls, self).attr("__init__")(*a.varargs(), **a.varkw());
    self.attr("orchestrator") = a["orchestrator"];
    self.attr("clean_files") = a["clean_files"];
    self.attr("bringup_log_level") = a["bringup_log_level"];
    py::handle given_section = a["bringup_clean_config"];
    base.attr("bringup_clean_config") =
        is_nonempty_mapping(given_section) ? py::reinterpret_borrow<py::object>(given_section) : py::object(py::dict());
    self.attr("_svr_process") = py::none();
    self.attr("_hostname") = g("LOCALHOST");
    self.attr("_isserverstarted") = py::bool_(false);
    self.attr("_serverport") = g("REQUEST_KERNEL_TO_ALLOCATE_PORT");
    self.attr("_serverpid") = py::none();
    parse_own_options(g, self);
    if (py::str(self.attr("bringup_log_level")).equal(py::str("None")) &&
        PyUnicode_Check(self.attr("bringup_log_level").ptr()))
        self.attr("bringup_log_level") = py::none();
    g("logger").attr("debug")("Detecting and importing the bringup worker class...");
    g("logging").attr("getLogger")("vantu.utils.yaml.loader").attr("setLevel")(g("level_to_set"));
    resolve_named_class(g, self);
    base.attr("clean_config") = load_clean_config(g, self, a["clean_config"]);
    py::object name = first_section_name(g, base);
    derive_section(g, base, name);
    take_section_class(g, self, base);
    check_class(g, self);
    self.attr("_derive_and_set_log_level")();
    g("logger").attr("info")(py::str("Using the following bringup class : {}.").format(self.attr("bring_up_class")));
    py::object orchestrator_class = self.attr("bring_up_class");
    for (const char* fn : {"_dispatch", "test_connection"}) {
        py::object f = g(fn);
        py::setattr(orchestrator_class, f.attr("__name__"), f);
    }
    self.attr("manager_cli_help_details") = py::list();
    self.attr("manager_cli_usage_details") = py::list();
    self.attr("bringup_worker") = py::none();
    self.attr("bringup_args") = a.varargs();
    self.attr("bringup_kwargs") = a.varkw();
    self.attr("debug") = a["debug"];
    log_summary(g, self, base);
}

}  // namespace

void add_construction_members(const Scope& g, const core::ClassCell& cls, py::dict& ns) {
    const std::string mod = g.name();
    py::object get = core::function({mod, "BringUp._serverport", "self"}, [](py::handle self) {
        py::object cell = self.attr("__serverport__");
        py::object lock = cell.attr("get_lock")();
        lock.attr("acquire")();
        py::object value;
        try {
            value = cell.attr("value");
        } catch (py::error_already_set&) {
            lock.attr("release")();
            throw;
        }
        lock.attr("release")();
        return value;
    });
    py::object set =
        core::function({mod, "BringUp._serverport", "self, value"}, [g](py::handle self, py::handle value) {
            py::dict own = py::reinterpret_borrow<py::dict>(self.attr("__dict__"));
            if (!own.contains("__serverport__")) self.attr("__serverport__") = g("fork_context").attr("Value")("i", 0);
            py::object cell = self.attr("__serverport__");
            py::object lock = cell.attr("get_lock")();
            lock.attr("acquire")();
            try {
                cell.attr("value") = value;
            } catch (py::error_already_set&) {
                lock.attr("release")();
                throw;
            }
            lock.attr("release")();
        });
    ns["_serverport"] = core::property(get, set, "The port in the shared port cell (0: none yet, 1: failed).");
    ns["__init__"] =
        core::method({mod, "BringUp.__init__",
                      "self, *args, orchestrator=None, clean_files=None, bringup_log_level=None, clean_config=None, "
                      "bringup_clean_config=None, debug=False, **kwargs",
                      kInitDoc},
                     [g, cls](const core::Args& a, py::handle, py::handle, py::handle, py::handle, py::handle,
                              py::handle, py::handle) { construct(g, cls, a); });
}

}  // namespace tidyrig::topology_broker
