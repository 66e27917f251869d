// SIGTERM during a run of the tool is taken as Control-C (the process's
// policy, sigterm_policy.hpp): it fails the phase it lands in, and the
// cleanups of what it cut short run. Before the run the tool ends by it.
#include "shared/sigterm_policy.hpp"
#include "tidyrig_main.hpp"

namespace tidyrig::tidyrig_main {
namespace {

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

void end_by_sigterm(const Scope& g) {
    sigterm_policy::give_back_sigterm();
    flush_quietly(g, kStdout);
    flush_quietly(g, kStderr);
    py::object os = g(kOs);
    core::call_method(os, kKill, core::call_method(os, kGetpid), core::getattr(core::import(kSignal), kSigterm));
}

}  // namespace tidyrig::tidyrig_main
