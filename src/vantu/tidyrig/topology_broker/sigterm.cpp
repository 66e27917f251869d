// SIGTERM taken as Control-C while the proxy holds a worker: the process's
// policy of the signal guard, through its public functions, so that the
// tool's run and the proxy share one handler and one flag.
#include "topology_broker.hpp"

namespace tidyrig::topology_broker {
namespace {

const Name kSignalGuard{"vantu.tidyrig.signal_guard"};
const Name kTakeSigterm{"take_sigterm"};
const Name kGiveBackSigterm{"give_back_sigterm"};
const Name kSigtermHeard{"sigterm_heard"};

// Loaded with `bases`, before anything here runs.
py::object signal_guard() { return core::import(kSignalGuard); }

}  // namespace

bool take_sigterm(const Scope&) { return core::truthy(core::call_method(signal_guard(), kTakeSigterm)); }

void give_back_sigterm(const Scope&) { core::call_method(signal_guard(), kGiveBackSigterm); }

bool sigterm_heard(const Scope&) { return core::truthy(core::call_method(signal_guard(), kSigtermHeard)); }

}  // namespace tidyrig::topology_broker
