// BringUpBase: what the bring-up proxy and the orchestrator share. The
// context protocol launches and tears down only when there are logical
// devices; the bring-up log level comes from the explicit setting, else the
// orchestrator section's `log_level`, else INFO.
#include "orchestrator.hpp"

namespace tidyrig::bases {
namespace {

[[noreturn]] void not_implemented() { core::raise(py::handle(PyExc_NotImplementedError)()); }

// The orchestrator section's `log_level`, or none when the section is
// missing, is no mapping or has no such entry.
py::object section_log_level(const Scope& g, py::handle self) {
    try {
        return self.attr("bringup_clean_config")["log_level"];
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_AttributeError)) throw;
        const core::Handling handling(e);
        g("logger").attr("debug")("Did not find bringup/log_level in clean configuration.");
        return none();
    }
}

py::object chosen_level(const Scope& g, py::handle self, py::handle section_level) {
    py::object logging = g("logging");
    py::dict levels;
    for (const char* name : {"debug", "info", "warning", "error", "critical"}) {
        std::string upper(name);
        for (char& ch : upper) ch = static_cast<char>(ch - 'a' + 'A');
        levels[name] = logging.attr(upper.c_str());
    }
    py::object info = logging.attr("INFO");
    py::object explicit_level = self.attr("bringup_log_level");
    if (core::truthy(explicit_level)) return levels.attr("get")(py::str(explicit_level).attr("lower")(), info);
    // A section level that is not text is not converted: lower() fails.
    if (core::truthy(section_level)) return levels.attr("get")(section_level.attr("lower")(), info);
    return info;
}

}  // namespace

void add_bringup_base_members(const Scope& g, py::dict& ns) {
    const std::string mod = g.name();
    ns["__init__"] = core::method({mod, "BringUpBase.__init__", "self, *args, **kwargs"}, [](const core::Args& a) {
        py::object self = a["self"];
        self.attr("called_as_context_mgr") = py::bool_(false);
        self.attr("bringup_log_level") = none();
        return none();
    });
    ns["launch_topology"] = core::method({mod, "BringUpBase.launch_topology", "self",
                                          "Launches the topology, waits for it to come up, leaves it running."},
                                         [](const core::Args&) -> py::object { not_implemented(); });
    ns["tear_down_topology"] =
        core::method({mod, "BringUpBase.tear_down_topology", "self",
                      "Destroys the topology and reclaims all its resources.\n\n"
                      "An orchestrator ends it with request_bringup_worker_server_shutdown(), so that its worker\n"
                      "server process ends once the teardown is done."},
                     [](const core::Args&) -> py::object { not_implemented(); });
    ns["__enter__"] = core::method({mod, "BringUpBase.__enter__", "self"}, [g](const core::Args& a) {
        py::object self = a["self"];
        self.attr("called_as_context_mgr") = py::bool_(true);
        g("logger").attr("info")("Launching dynamic topology ...");
        if (core::truthy(self.attr("logical_devices"))) self.attr("launch_topology")();
        return self;
    });
    ns["__exit__"] =
        core::method({mod, "BringUpBase.__exit__", "self, type, value, traceback"}, [g](const core::Args& a) {
            py::object self = a["self"];
            g("logger").attr("info")("Tearing down dynamic topology ...");
            if (core::truthy(self.attr("logical_devices"))) self.attr("tear_down_topology")();
            return py::object(py::bool_(false));
        });
    ns["_derive_and_set_log_level"] =
        core::method({mod, "BringUpBase._derive_and_set_log_level", "self"}, [g](const core::Args& a) {
            py::object self = a["self"];
            py::object section_level = section_log_level(g, self);
            py::object level = chosen_level(g, self, section_level);
            py::object logging = g("logging");
            const bool debug = level.equal(logging.attr("DEBUG"));
            logging.attr("getLogger")("asyncio").attr("setLevel")(logging.attr(debug ? "INFO" : "WARNING"));
            self.attr("_set_log_level")(level);
            return none();
        });
    ns["_set_log_level"] = core::method({mod, "BringUpBase._set_log_level", "self, level"},
                                        [](const core::Args&) -> py::object { not_implemented(); });
}

}  // namespace tidyrig::bases
