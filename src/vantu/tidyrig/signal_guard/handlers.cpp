// Signal and exit handlers over the registry of live orchestrators.
#include "signal_guard.hpp"

namespace tidyrig::signal_guard {
namespace {

using core::Name;

const Name kAppend{"append"};
const Name kAtexit{"atexit"};
const Name kBringupGlobals{"bringup_globals"};
const Name kBringupInstances{"bringup_instances"};
const Name kDebug{"debug"};
const Name kExitHandler{"_exit_handler"};
const Name kLogger{"logger"};
const Name kPdb{"pdb"};
const Name kRaisedSignals{"_raised_signals"};
const Name kRegister{"register"};
const Name kSetTrace{"set_trace"};
const Name kShuttingDown{"shutting_down"};
const Name kSigquit{"SIGQUIT"};
const Name kSigusr2{"SIGUSR2"};
const Name kSignalError{"SignalError"};
const Name kSignalHandler{"_signal_handler"};
const Name kTearDownTopology{"tear_down_topology"};
const Name kWarn{"warn"};
const Name kWarnings{"warnings"};

const Name kGuarded[] = {Name{"SIGUSR2"}, Name{"SIGHUP"},  Name{"SIGINT"}, Name{"SIGQUIT"}, Name{"SIGABRT"},
                         Name{"SIGPIPE"}, Name{"SIGTERM"}, Name{"SIGBUS"}, Name{"SIGSYS"},  Name{"SIGTRAP"}};

// Walked through Python's iteration, as a `for` loop over the live list
// would be: entries added or dropped meanwhile (from the debugger) are seen.
py::iterator registry(const Scope& g) {
    py::object instances = g(kBringupGlobals)[py::handle(kBringupInstances)];
    return py::iter(instances);
}

// An orchestrator whose construction failed before it set `shutting_down`
// counts as not shutting down. Only a missing member means that: any other
// error of the read reaches the interrupted code.
bool shutting_down(py::handle entry) { return core::truthy(core::getattr_or(entry, kShuttingDown, py::bool_(false))); }

using core::none;

// Each signal is noted before its error is raised: code that drops errors (a
// finaliser, an asyncio callback) may swallow it on its way, and the worker
// server's serve loop still takes it for the interrupt it was.
[[noreturn]] void raise_signal_error(const Scope& g, py::handle signum, py::handle frame) {
    py::object error = core::call(g(kSignalError), signum, frame);
    core::call_method(g(kRaisedSignals), kAppend, signum);
    core::raise(error);
}

}  // namespace

py::object make_install_signal_handlers(const Scope& g) {
    return core::function({g.name(), "install_signal_handlers", ""}, [g]() {
        py::object signal = g(kSignal);
        for (const Name& name : kGuarded)
            core::call_method(signal, kSignal, core::getattr(signal, name), g(kSignalHandler));
        return none();
    });
}

py::object make_raised_signals(const Scope& g) {
    return core::function({g.name(), "raised_signals", "",
                           "The number of each signal raised as SignalError in this process so far, in order, even\n"
                           "one whose error was dropped on its way."},
                          [g]() { return py::tuple(g(kRaisedSignals)); });
}

py::object make_signal_handler(const Scope& g) {
    return core::function({g.name(), "_signal_handler", "signum, frame"}, [g](py::handle signum, py::handle frame) {
        py::object signal = g(kSignal);
        for (py::handle entry : registry(g)) {
            if (!core::truthy(entry)) continue;
            if (py::reinterpret_borrow<py::object>(signum).equal(core::getattr(signal, kSigquit))) {
                core::call_method(g(kLogger), kDebug, py::str("Received SIGQUIT : entering debugger"));
                core::call_method(g(kPdb), kSetTrace);
                continue;
            }
            if (py::reinterpret_borrow<py::object>(signum).equal(core::getattr(signal, kSigusr2))) {
                core::call_method(g(kLogger), kDebug, py::str("Received exit signal due to async exception (SIGUSR2)"));
                raise_signal_error(g, signum, frame);
            }
            if (shutting_down(entry)) {
                core::call_method(g(kWarnings), kWarn,
                                  core::percent("Ignoring received %d signal -- shutting down already", signum));
                continue;
            }
            core::call_method(g(kLogger), kDebug, core::percent("Received %d signal", signum));
            raise_signal_error(g, signum, frame);
        }
        return none();
    });
}

py::object make_exit_handler(const Scope& g) {
    return core::function({g.name(), "_exit_handler", ""}, [g]() {
        core::call_method(g(kLogger), kDebug, py::str("In _exit_handler."));
        for (py::handle entry : registry(g))
            if (core::truthy(entry) && !shutting_down(entry)) core::call_method(entry, kTearDownTopology);
        return none();
    });
}

py::object make_install_exit_handler(const Scope& g) {
    return core::function({g.name(), "_install_exit_handler", ""}, [g]() {
        core::call_method(g(kAtexit), kRegister, g(kExitHandler));
        return none();
    });
}

}  // namespace tidyrig::signal_guard
