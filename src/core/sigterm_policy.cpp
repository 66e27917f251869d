// SIGTERM taken as Control-C, through the signal guard's public functions.
#include "tidyrig/core/sigterm_policy.hpp"

#include "tidyrig/core/calls.hpp"
#include "tidyrig/core/names.hpp"
#include "tidyrig/core/scope.hpp"
#include "tidyrig/core/values.hpp"

namespace tidyrig::core {
namespace {

const Name kSignalGuard{"vantu.tidyrig.signal_guard"};
const Name kTakeSigterm{"take_sigterm"};
const Name kGiveBackSigterm{"give_back_sigterm"};
const Name kSigtermHeard{"sigterm_heard"};

// Loaded with `bases` (and so by the broker and the tool) before anything
// here runs.
py::object signal_guard() { return import(kSignalGuard); }

}  // namespace

bool take_sigterm() { return truthy(call_method(signal_guard(), kTakeSigterm)); }

void give_back_sigterm() { call_method(signal_guard(), kGiveBackSigterm); }

bool sigterm_heard() { return truthy(call_method(signal_guard(), kSigtermHeard)); }

bool interrupted_by_sigterm(const py::error_already_set& e) {
    return e.matches(PyExc_KeyboardInterrupt) && sigterm_heard();
}

}  // namespace tidyrig::core
