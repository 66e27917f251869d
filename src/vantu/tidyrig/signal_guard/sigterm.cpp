// SIGTERM taken as Control-C, the tool's policy for the whole process: one
// handler and one flag, so that whoever takes it (the tool for its whole run,
// the bring-up proxy while it holds a worker) and whoever asks whether the
// run was sent SIGTERM see the same. Other modules use the public functions.
#include "signal_guard.hpp"

namespace tidyrig::signal_guard {
namespace {

using core::Name;

const Name kOs{"os"};
const Name kGetpid{"getpid"};
const Name kKill{"kill"};
const Name kGetsignal{"getsignal"};
const Name kSigterm{"SIGTERM"};
const Name kSigDfl{"SIG_DFL"};
const Name kInterruptOnSigterm{"_interrupt_on_sigterm"};
const Name kSigtermHeard{"_sigterm_heard"};
const Name kSigtermOwner{"_sigterm_owner"};

py::object current_pid(const Scope& g) { return core::call_method(g(kOs), kGetpid); }

bool is_taken(const Scope& g) {
    py::object signal = g(kSignal);
    return core::call_method(signal, kGetsignal, core::getattr(signal, kSigterm)).is(g(kInterruptOnSigterm));
}

void set_default(const Scope& g) {
    py::object signal = g(kSignal);
    core::call_method(signal, kSignal, core::getattr(signal, kSigterm), core::getattr(signal, kSigDfl));
}

bool take_sigterm(const Scope& g) {
    py::object signal = g(kSignal);
    py::object term = core::getattr(signal, kSigterm);
    if (!core::call_method(signal, kGetsignal, term).is(core::getattr(signal, kSigDfl))) return false;
    g.set(kSigtermHeard, py::bool_(false));
    g.set(kSigtermOwner, current_pid(g));
    core::call_method(signal, kSignal, term, g(kInterruptOnSigterm));
    return true;
}

void give_back_sigterm(const Scope& g) {
    if (is_taken(g)) set_default(g);
    g.set(kSigtermHeard, py::bool_(false));
}

}  // namespace

void add_sigterm_policy(const Scope& g) {
    g.set(kSigtermHeard, py::bool_(false));
    g.set(kSigtermOwner, py::none());
    g.set(kInterruptOnSigterm,
          core::function({g.name(), "_interrupt_on_sigterm", "signum, frame",
                          "Turns SIGTERM into a keyboard interrupt, and notes it: the run has failed. In a process\n"
                          "forked meanwhile that kept the handler, SIGTERM does what it does by default."},
                         [g](py::handle, py::handle) {
                             if (!current_pid(g).equal(g(kSigtermOwner))) {
                                 set_default(g);
                                 core::call_method(g(kOs), kKill, current_pid(g), core::getattr(g(kSignal), kSigterm));
                                 return;
                             }
                             g.set(kSigtermHeard, py::bool_(true));
                             core::raise(core::call(PyExc_KeyboardInterrupt));
                         }));
    g.set("take_sigterm",
          core::function({g.name(), "take_sigterm", "",
                          "Takes SIGTERM as Control-C when it is at its default disposition, and returns whether\n"
                          "it did (the caller then gives it back). A SIGTERM heard before is forgotten."},
                         [g]() { return py::bool_(take_sigterm(g)); }));
    g.set("give_back_sigterm",
          core::function({g.name(), "give_back_sigterm", "",
                          "Gives SIGTERM its default disposition back, if it is still taken, and forgets a SIGTERM\n"
                          "heard."},
                         [g]() { give_back_sigterm(g); }));
    g.set("sigterm_heard",
          core::function({g.name(), "sigterm_heard", "",
                          "Whether SIGTERM came since it was last taken, even one whose interrupt was dropped on\n"
                          "its way."},
                         [g]() { return py::bool_(core::truthy(g(kSigtermHeard))); }));
}

}  // namespace tidyrig::signal_guard
