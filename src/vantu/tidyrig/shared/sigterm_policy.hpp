// SIGTERM taken as Control-C, and a hang-up (SIGHUP not ignored at the
// start) with it: one handler and one flag for the process, kept
// by the signal guard module (signal_guard/sigterm.cpp). The tool (for its
// whole run) and the bring-up proxy (while it holds a worker) both go
// through these, so that whoever takes it and whoever asks whether it came
// see the same.
#pragma once

#include "tidyrig/core.hpp"

namespace tidyrig::sigterm_policy {
namespace py = pybind11;

inline const core::Name kSignalGuard{"vantu.tidyrig.signal_guard"};
inline const core::Name kTakeSigterm{"take_sigterm"};
inline const core::Name kGiveBackSigterm{"give_back_sigterm"};
inline const core::Name kSigtermHeard{"sigterm_heard"};
inline const core::Name kHeardSignal{"heard_signal"};

// Loaded with bases (and so by the broker and the tool) before anything
// here runs.
inline py::object signal_guard() { return core::import(kSignalGuard); }

// Takes SIGTERM as Control-C when it is at its default disposition, and says
// whether it did (the caller then gives it back); a SIGTERM heard before is
// forgotten.
inline bool take_sigterm() { return core::truthy(core::call_method(signal_guard(), kTakeSigterm)); }

// Gives SIGTERM its default disposition back, if it is still taken, and
// forgets a SIGTERM heard.
inline void give_back_sigterm() { core::call_method(signal_guard(), kGiveBackSigterm); }

// Whether SIGTERM came since it was last taken, even one whose interrupt was
// dropped on its way.
inline bool sigterm_heard() { return core::truthy(core::call_method(signal_guard(), kSigtermHeard)); }

// The name of the signal heard (SIGTERM, or SIGHUP taken with it), or None.
inline py::object heard_signal() { return core::call_method(signal_guard(), kHeardSignal); }

// Whether the error `e` is the interrupt a SIGTERM became.
inline bool interrupted_by_sigterm(const py::error_already_set& e) {
    return e.matches(PyExc_KeyboardInterrupt) && sigterm_heard();
}

}  // namespace tidyrig::sigterm_policy
