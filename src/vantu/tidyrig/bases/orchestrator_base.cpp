// BringUpBase: what the bring-up proxy and the orchestrator share. The
// context protocol launches and tears down only when there are logical
// devices; the bring-up log level comes from the explicit setting, else the
// orchestrator section's `log_level`, else INFO.
#include <utility>

#include "orchestrator.hpp"

namespace tidyrig::bases {
namespace {

// Key read from bringup_clean_config by section_log_level.
const core::Name kLogLevel{"log_level"};
const core::Name kLower{"lower"};
const core::Name kCritical{"critical"};
const core::Name kINFO{"INFO"}, kWARNING{"WARNING"}, kERROR{"ERROR"}, kCRITICAL{"CRITICAL"};

// Calls the NotImplementedError type to get an instance and raises it; the abstract launch,
// teardown and _set_log_level use it.
[[noreturn]] void not_implemented() { core::raise(py::handle(PyExc_NotImplementedError)()); }

// The orchestrator section's `log_level`, or none when the section is
// missing, is no mapping or has no such entry.
py::object section_log_level(const Scope& g, py::handle self) {
    // KeyError means a missing entry, TypeError a section that cannot be indexed by text (None, a
    // list), and AttributeError an orchestrator without bringup_clean_config; any other error
    // propagates.
    try {
        return core::getattr(self, kBringupCleanConfig)[py::handle(kLogLevel)];
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_AttributeError)) throw;
        const core::Handling handling(e);
        log(g, kDebug, "Did not find bringup/log_level in clean configuration.");
        return none();
    }
}

// Maps lowercase names to logging levels and looks up the chosen text in lowercase, defaulting to
// INFO. Example: bringup_log_level "Warning" gives logging.WARNING; "verbose" gives INFO; with
// neither level set the result is INFO.
py::object chosen_level(const Scope& g, py::handle self, py::handle section_level) {
    py::object logging = g(kLogging);
    py::dict levels;
    const std::pair<const core::Name*, const core::Name*> names[] = {
        {&kDebug, &kDEBUG}, {&kInfo, &kINFO}, {&kWarning, &kWARNING}, {&kError, &kERROR}, {&kCritical, &kCRITICAL}};
    for (const auto& [lower, upper] : names)
        core::check(PyDict_SetItem(levels.ptr(), lower->ptr(), core::getattr(logging, *upper).ptr()));
    py::object info = core::getattr(logging, kINFO);
    py::object explicit_level = core::getattr(self, kBringupLogLevel);
    // The explicit level is passed through str() first, so a non-text setting still converts; it
    // wins over the section level even when unknown, falling back to INFO.
    if (core::truthy(explicit_level))
        return core::call_method(levels, kGet, core::call_method(py::str(explicit_level), kLower), info);
    // A section level that is not text is not converted: lower() fails.
    if (core::truthy(section_level))
        return core::call_method(levels, kGet, core::call_method(section_level, kLower), info);
    return info;
}

}  // namespace

void add_bringup_base_members(const Scope& g, py::dict& ns) {
    const std::string mod = g.name();
    // Arguments are accepted and ignored; the worker's constructor reaches this first, and its own
    // settings come after.
    ns["__init__"] = core::method({mod, "BringUpBase.__init__", "self, *args, **kwargs"}, [](py::handle self) {
        core::setattr(self, kCalledAsContextMgr, py::bool_(false));
        core::setattr(self, kBringupLogLevel, none());
    });
    ns["launch_topology"] = core::method({mod, "BringUpBase.launch_topology", "self",
                                          "Launches the topology, waits for it to come up, leaves it running."},
                                         [](py::handle) { not_implemented(); });
    ns["tear_down_topology"] =
        core::method({mod, "BringUpBase.tear_down_topology", "self",
                      "Destroys the topology and reclaims all its resources.\n\n"
                      "An orchestrator ends it with request_bringup_worker_server_shutdown(), so that its worker\n"
                      "server process ends once the teardown is done."},
                     [](py::handle) { not_implemented(); });
    // The flag is set before launching, so failures during launch are reported by the orchestrator
    // itself (see reports_own_failures).
    ns["__enter__"] = core::method({mod, "BringUpBase.__enter__", "self"}, [g](py::handle self) {
        core::setattr(self, kCalledAsContextMgr, py::bool_(true));
        log(g, kInfo, "Launching dynamic topology ...");
        // With an empty or falsy logical_devices nothing is launched, but self is still returned.
        if (core::truthy(core::getattr(self, kLogicalDevices))) core::call_method(self, kLaunchTopology);
        return py::reinterpret_borrow<py::object>(self);
    });
    ns["__exit__"] = core::method({mod, "BringUpBase.__exit__", "self, type, value, traceback"},
                                  [g](py::handle self, py::handle, py::handle, py::handle) {
                                      log(g, kInfo, "Tearing down dynamic topology ...");
                                      if (core::truthy(core::getattr(self, kLogicalDevices)))
                                          core::call_method(self, kTearDownTopology);
                                      // False lets any exception raised in the with-body propagate
                                      // after the teardown.
                                      return py::object(py::bool_(false));
                                  });
    ns["_derive_and_set_log_level"] =
        core::method({mod, "BringUpBase._derive_and_set_log_level", "self"}, [g](py::handle self) {
            py::object section_level = section_log_level(g, self);
            py::object level = chosen_level(g, self, section_level);
            py::object logging = g(kLogging);
            // Only a DEBUG bring-up level lets the asyncio logger show INFO records; any other
            // level sets it to WARNING.
            const bool debug = level.equal(core::getattr(logging, kDEBUG));
            py::object asyncio_logger = core::call_method(logging, kGetLogger, kAsyncio);
            core::call_method(asyncio_logger, kSetLevel, core::getattr(logging, debug ? kINFO : kWARNING));
            // Dispatches to the subclass, which sets its loggers; BringUpBase's own version raises
            // NotImplementedError.
            core::call_method(self, kSetLogLevel, level);
        });
    ns["_set_log_level"] = core::method({mod, "BringUpBase._set_log_level", "self, level"},
                                        [](py::handle, py::handle) { not_implemented(); });
}

}  // namespace tidyrig::bases
