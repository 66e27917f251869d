// Signal and exit handlers over the registry of live orchestrators.
#include "signal_guard.hpp"

namespace tidyrig::signal_guard {
namespace {

const char* const kGuarded[] = {"SIGUSR2", "SIGHUP",  "SIGINT", "SIGQUIT", "SIGABRT",
                                "SIGPIPE", "SIGTERM", "SIGBUS", "SIGSYS",  "SIGTRAP"};

// Walked through the host's iteration, as a `for` loop over the live list
// would be: entries added or dropped meanwhile (from the debugger) are seen.
py::iterator registry(const Scope& g) {
    py::object instances = g("bringup_globals")["bringup_instances"];
    return py::iter(instances);
}

// An orchestrator whose construction failed before it set `shutting_down`
// counts as not shutting down. Only a missing member means that: any other
// error of the read reaches the interrupted code.
bool shutting_down(py::handle entry) {
    return core::truthy(core::getattr_or(entry, "shutting_down", py::bool_(false)));
}

using core::none;

}  // namespace

py::object make_install_signal_handlers(const Scope& g) {
    return core::function({g.name(), "install_signal_handlers", ""}, [g](const core::Args&) {
        py::object signal = g("signal");
        for (const char* name : kGuarded) signal.attr("signal")(signal.attr(name), g("_signal_handler"));
        return none();
    });
}

py::object make_signal_handler(const Scope& g) {
    return core::function({g.name(), "_signal_handler", "signum, frame"}, [g](py::object signum, py::object frame) {
        py::object signal = g("signal");
        for (py::handle entry : registry(g)) {
            if (!core::truthy(entry)) continue;
            if (signum.equal(signal.attr("SIGQUIT"))) {
                g("logger").attr("debug")("Received SIGQUIT : entering debugger");
                g("pdb").attr("set_trace")();
                continue;
            }
            if (signum.equal(signal.attr("SIGUSR2"))) {
                g("logger").attr("debug")("Received exit signal due to async exception (SIGUSR2)");
                core::raise(g("SignalError")(signum, frame));
            }
            if (shutting_down(entry)) {
                g("warnings")
                    .attr("warn")(core::percent("Ignoring received %d signal -- shutting down already", signum));
                continue;
            }
            g("logger").attr("debug")(core::percent("Received %d signal", signum));
            core::raise(g("SignalError")(signum, frame));
        }
        return none();
    });
}

py::object make_exit_handler(const Scope& g) {
    return core::function({g.name(), "_exit_handler", ""}, [g](const core::Args&) {
        g("logger").attr("debug")("In _exit_handler.");
        for (py::handle entry : registry(g))
            if (core::truthy(entry) && !shutting_down(entry)) entry.attr("tear_down_topology")();
        return none();
    });
}

py::object make_install_exit_handler(const Scope& g) {
    return core::function({g.name(), "_install_exit_handler", ""}, [g](const core::Args&) {
        g("atexit").attr("register")(g("_exit_handler"));
        return none();
    });
}

}  // namespace tidyrig::signal_guard
