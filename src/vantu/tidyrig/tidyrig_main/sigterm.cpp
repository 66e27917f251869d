// SIGTERM during a run of the tool, taken as Control-C by the signal guard's
// policy (one handler and one flag for the process, the proxy's too): it
// fails the phase it lands in, and the cleanups of what it cut short run.
#include "tidyrig_main.hpp"

namespace tidyrig::tidyrig_main {
namespace {

const core::Name kSignalGuard{"signal_guard"};
const core::Name kTakeSigterm{"take_sigterm"};
const core::Name kGiveBackSigterm{"give_back_sigterm"};
const core::Name kSigtermHeard{"sigterm_heard"};
const core::Name kSignal{"signal"};
const core::Name kSigterm{"SIGTERM"};
const core::Name kFlush{"flush"};
const core::Name kStdout{"stdout"};
const core::Name kStderr{"stderr"};

// What is still buffered for the screen goes out before the process ends
// without Python's own exit; a stream that cannot take it is passed over.
void flush_quietly(const Scope& g, const core::Name& stream) {
    try {
        py::object file = core::getattr(g(kSys), stream);
        if (!file.is_none()) core::call_method(file, kFlush);
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
    }
}

}  // namespace

bool take_sigterm(const Scope& g) { return core::truthy(core::call_method(g(kSignalGuard), kTakeSigterm)); }

void give_back_sigterm(const Scope& g) { core::call_method(g(kSignalGuard), kGiveBackSigterm); }

bool sigterm_heard(const Scope& g) { return core::truthy(core::call_method(g(kSignalGuard), kSigtermHeard)); }

bool interrupted_by_sigterm(const Scope& g, const py::error_already_set& e) {
    return e.matches(PyExc_KeyboardInterrupt) && sigterm_heard(g);
}

void end_by_sigterm(const Scope& g) {
    give_back_sigterm(g);
    flush_quietly(g, kStdout);
    flush_quietly(g, kStderr);
    py::object os = g(kOs);
    core::call_method(os, kKill, core::call_method(os, kGetpid), core::getattr(core::import(kSignal), kSigterm));
}

}  // namespace tidyrig::tidyrig_main
