// The signal and exit guard: the pieces the module's load puts together.
#pragma once

#include "tidyrig/core.hpp"

namespace tidyrig::signal_guard {
namespace py = pybind11;
using core::Scope;

// Python's signal module, as the module binds it.
inline const core::Name kSignal{"signal"};
inline const core::Name kOs{"os"};
inline const core::Name kGetpid{"getpid"};
inline const core::Name kKill{"kill"};
inline const core::Name kGetsignal{"getsignal"};
inline const core::Name kSigDfl{"SIG_DFL"};
inline const core::Name kSignals{"Signals"};
inline const core::Name kName{"name"};

// install_signal_handlers, _signal_handler, _exit_handler, _install_exit_handler
py::object make_install_signal_handlers(const Scope& g);
py::object make_signal_handler(const Scope& g);
py::object make_exit_handler(const Scope& g);
py::object make_install_exit_handler(const Scope& g);
// The SIGUSR1 console.
py::object make_break_into_debug(const Scope& g);
// The error that carries a signal out of its handler.
py::object make_signal_error(const Scope& g);
// _forget_in_child: the fork hook that gives a child of the guarded process
// Python's own handling of the guarded signals.
py::object make_forget_in_child(const Scope& g);
// raised_signals: the signals the guard raised as SignalError so far.
py::object make_raised_signals(const Scope& g);
// SIGTERM taken as Control-C (sigterm.cpp): take_sigterm, give_back_sigterm,
// sigterm_heard and the handler they set.
void add_sigterm_policy(const Scope& g);

}  // namespace tidyrig::signal_guard
