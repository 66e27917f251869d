// SIGTERM taken as Control-C, the tool's policy for the whole process, and a
// hang-up (a dropped terminal or ssh session) with it: one handler and one
// flag, so that whoever takes it (the tool for its whole run,
// the bring-up proxy while it holds a worker) and whoever asks whether the
// run was sent SIGTERM see the same. Other modules use the public functions.
#include "signal_guard.hpp"

namespace tidyrig::signal_guard {
namespace {

using core::Name;

// Attribute names looked up on the signal module through `getattr`.
const Name kSigterm{"SIGTERM"};
const Name kSighup{"SIGHUP"};
// Module-global state shared by the handler and the public functions: the name of the last signal
// heard, the handler object itself, the heard flag and the process id that took SIGTERM.
const Name kHeardSignal{"_heard_signal"};
const Name kInterruptOnSigterm{"_interrupt_on_sigterm"};
const Name kSigtermHeard{"_sigterm_heard"};
const Name kSigtermOwner{"_sigterm_owner"};

// Read on every call, so a forked child sees its own id, which differs from the recorded owner.
py::object current_pid(const Scope& g) { return core::call_method(g(kOs), kGetpid); }

// Compares by identity with the handler stored in the module, so a handler someone else installed
// counts as not taken.
bool is_taken(const Scope& g, const Name& signame) {
    py::object signal = g(kSignal);
    return core::call_method(signal, kGetsignal, core::getattr(signal, signame)).is(g(kInterruptOnSigterm));
}

bool is_default(const Scope& g, const Name& signame) {
    py::object signal = g(kSignal);
    return core::call_method(signal, kGetsignal, core::getattr(signal, signame)).is(core::getattr(signal, kSigDfl));
}

void set_default(const Scope& g, py::handle signum) {
    py::object signal = g(kSignal);
    core::call_method(signal, kSignal, signum, core::getattr(signal, kSigDfl));
}

void forget_heard(const Scope& g) {
    g.set(kSigtermHeard, py::bool_(false));
    g.set(kHeardSignal, py::none());
}

// Any disposition other than SIG_DFL, whether another handler or an ignore, leaves everything
// untouched and returns false; the flag is reset and the owner recorded before the handler is
// installed, so a signal arriving at once finds both ready.
bool take_sigterm(const Scope& g) {
    if (!is_default(g, kSigterm)) return false;
    forget_heard(g);
    g.set(kSigtermOwner, current_pid(g));
    py::object signal = g(kSignal);
    core::call_method(signal, kSignal, core::getattr(signal, kSigterm), g(kInterruptOnSigterm));
    // A hang-up already ignored (under nohup) stays so: the run goes on.
    if (is_default(g, kSighup))
        core::call_method(signal, kSignal, core::getattr(signal, kSighup), g(kInterruptOnSigterm));
    return true;
}

// Each of SIGTERM and SIGHUP goes back to SIG_DFL only while this handler still holds it; a
// handler installed since by someone else stays.
void give_back_sigterm(const Scope& g) {
    py::object signal = g(kSignal);
    for (const Name* signame : {&kSigterm, &kSighup})
        if (is_taken(g, *signame)) set_default(g, core::getattr(signal, *signame));
    forget_heard(g);
}

}  // namespace

// Sets up the state before any of the functions below can run; the lambdas capture the scope and
// read the state through it on each call.
void add_sigterm_policy(const Scope& g) {
    forget_heard(g);
    g.set(kSigtermOwner, py::none());
    g.set(kInterruptOnSigterm,
          core::function({g.name(), "_interrupt_on_sigterm", "signum, frame",
                          "Turns SIGTERM (or a hang-up) into a keyboard interrupt, and notes it: the run has\n"
                          "failed. In a process forked meanwhile that kept the handler, the signal does what it\n"
                          "does by default."},
                         [g](py::handle signum, py::handle) {
                             // In a process whose id is not the recorded owner, the default is
                             // restored and the signal is sent again to the process itself, so it
                             // ends as SIGTERM or SIGHUP would without the handler.
                             if (!current_pid(g).equal(g(kSigtermOwner))) {
                                 set_default(g, signum);
                                 core::call_method(g(kOs), kKill, current_pid(g), signum);
                                 return;
                             }
                             // The flag is set before the interrupt is raised, so `sigterm_heard`
                             // stays true even when the KeyboardInterrupt is caught and dropped.
                             g.set(kSigtermHeard, py::bool_(true));
                             // The name comes from the signal enumeration, e.g. 'SIGTERM' or
                             // 'SIGHUP'.
                             g.set(kHeardSignal, core::getattr(core::call_method(g(kSignal), kSignals, signum), kName));
                             core::raise(core::call(PyExc_KeyboardInterrupt));
                         }));
    // The public functions expose the policy to other modules; each closure holds the same scope,
    // so all of them see one flag and one owner.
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
    g.set("heard_signal",
          core::function({g.name(), "heard_signal", "",
                          "The name of the signal taken as Control-C that came since it was last taken (SIGTERM\n"
                          "or SIGHUP), or None."},
                         [g]() { return g(kHeardSignal); }));
}

}  // namespace tidyrig::signal_guard
