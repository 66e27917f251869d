// Signal and exit handlers over the registry of live orchestrators.
#include <unistd.h>

#include <string_view>

#include "signal_guard.hpp"

namespace tidyrig::signal_guard {
namespace {

using core::Name;

const Name kAppend{"append"};
const Name kAtexit{"atexit"};
const Name kBringupGlobals{"bringup_globals"};
const Name kBringupInstances{"bringup_instances"};
const Name kDebug{"debug"};
const Name kDefaultIntHandler{"default_int_handler"};
const Name kSigIgn{"SIG_IGN"};
const Name kSigint{"SIGINT"};
const Name kSigpipe{"SIGPIPE"};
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

// The process the guard serves: the one that installed it. A process forked
// from it (a plug-in's pool worker) inherits the handlers but not the
// orchestrator it would tear down; 0 until the guard is installed, when the
// handler is set by hand and serves whoever runs it.
pid_t guarded_pid = 0;

bool serves_this_process() { return guarded_pid == 0 || guarded_pid == getpid(); }

// What Python gives a process of its own for a guarded signal: Control-C
// an interrupt, SIGPIPE ignored, the rest their default action.
py::object python_disposition(py::handle signal, const Name& name) {
    const std::string_view text = name.text();
    if (text == kSigint.text()) return core::getattr(signal, kDefaultIntHandler);
    return core::getattr(signal, text == kSigpipe.text() ? kSigIgn : kSigDfl);
}

// Gives the guarded signals that still reach the guard's handler in this
// process what Python gives them.
void give_back_guarded(const Scope& g) {
    py::object signal = g(kSignal);
    py::object handler = g(kSignalHandler);
    for (const Name& name : kGuarded) {
        py::object number = core::getattr(signal, name);
        if (core::call_method(signal, kGetsignal, number).is(handler))
            core::call_method(signal, kSignal, number, python_disposition(signal, name));
    }
}

// In a process the guard does not serve (forked by a way that ran no fork
// hook), the signal is taken as a process of its own would take it.
void pass_on(const Scope& g, py::handle signum, py::handle frame) {
    give_back_guarded(g);
    py::object signal = g(kSignal);
    if (py::reinterpret_borrow<py::object>(signum).equal(core::getattr(signal, kSigint))) {
        core::call(core::getattr(signal, kDefaultIntHandler), signum, frame);
        return;
    }
    if (py::reinterpret_borrow<py::object>(signum).equal(core::getattr(signal, kSigpipe))) return;
    py::object os = g(kOs);
    core::call_method(os, kKill, core::call_method(os, kGetpid), signum);
}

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
        guarded_pid = getpid();
        return none();
    });
}

py::object make_forget_in_child(const Scope& g) {
    return core::function({g.name(), "_forget_in_child", "",
                           "Run in each forked child: a child of the process the guard serves (a plug-in's pool\n"
                           "worker, a command) gets Python's own handling of the guarded signals, so that a\n"
                           "SIGTERM ends it even where it waits in code that runs no handler."},
                          [g]() {
                              if (!serves_this_process()) give_back_guarded(g);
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
        if (!serves_this_process()) {
            pass_on(g, signum, frame);
            return none();
        }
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
