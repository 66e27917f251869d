// The deadline of a block of work, by ITIMER_REAL and SIGALRM through
// Python's signal module (so that the handler runs as Python's do: between
// the work's steps and inside its waits, which it interrupts). The one timer
// of the process is shared with whoever armed it before: it is set for
// whichever moment comes first, and the handler tells them apart.
#include "tidyrig/rules/network/alarm_deadline.hpp"

#include <algorithm>
#include <chrono>

#include "tidyrig/core/callable.hpp"
#include "tidyrig/core/calls.hpp"
#include "tidyrig/core/errors.hpp"
#include "tidyrig/core/names.hpp"
#include "tidyrig/core/numbers.hpp"
#include "tidyrig/core/scope.hpp"
#include "tidyrig/core/values.hpp"

namespace tidyrig::core::detail {
namespace {

const Name kSignal{"signal"};
const Name kThreading{"threading"};
const Name kCurrentThread{"current_thread"};
const Name kMainThread{"main_thread"};
const Name kSetitimer{"setitimer"};
const Name kGetsignal{"getsignal"};
const Name kItimerReal{"ITIMER_REAL"};
const Name kSigalrm{"SIGALRM"};
const Name kSigDfl{"SIG_DFL"};
const Name kRaiseSignal{"raise_signal"};

// A moment the timer meets a little early still counts as come; the
// shortest wait the timer is armed for (zero would disarm it).
constexpr double kSlackSeconds = 0.001;
constexpr double kShortestWait = 0.0001;
// Once its moment has come the deadline fires again this often until the
// work ends: work that takes its error for one failed try and tries again
// is cut again, in the pause before the next try or soon after it starts.
constexpr double kRefireSeconds = 0.05;

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

}  // namespace

struct DeadlineState {
    py::module_ signal;
    py::object error_type;
    py::object text;
    // The SIGALRM handler found, and the moment and interval of the timer
    // found armed (a moment of 0: none).
    py::object previous;
    double caller_due = 0;
    double caller_interval = 0;
    double due = 0;
    bool stopped = false;
    // The moment came while the work ran (its error was raised).
    bool fired = false;
};

namespace {

// Arms the timer for the next moment still to come: ours (until stopped)
// or the caller's.
void rearm(DeadlineState& s, double at) {
    double next = s.stopped ? 0 : s.due;
    if (s.caller_due > 0) next = next > 0 ? std::min(next, s.caller_due) : s.caller_due;
    if (next <= 0) return;
    call_method(s.signal, kSetitimer, getattr(s.signal, kItimerReal), py::float_(std::max(next - at, kShortestWait)));
}

// The caller's timer has come: its handler hears it as it would have
// without us (the default action ends the process, as SIGALRM does).
void deliver_to_caller(DeadlineState& s, py::handle signum, py::handle frame, double at) {
    if (s.caller_interval > 0) {
        while (s.caller_due <= at) s.caller_due += s.caller_interval;
    } else {
        s.caller_due = 0;
    }
    rearm(s, at);
    if (PyCallable_Check(s.previous.ptr())) {
        call(s.previous, signum, frame);
    } else if (s.previous.equal(getattr(s.signal, kSigDfl))) {
        call_method(s.signal, kSignal, getattr(s.signal, kSigalrm), s.previous);
        call_method(s.signal, kRaiseSignal, getattr(s.signal, kSigalrm));
    }
}

void on_alarm(DeadlineState& s, py::handle signum, py::handle frame) {
    const double at = now();
    if (s.caller_due > 0 && at >= s.caller_due - kSlackSeconds) return deliver_to_caller(s, signum, frame, at);
    if (s.stopped) return;
    if (s.fired || at >= s.due - kSlackSeconds) {
        s.fired = true;
        s.due = at + kRefireSeconds;
        rearm(s, at);
        raise(call(s.error_type, s.text));
    }
    rearm(s, at);
}

}  // namespace

std::shared_ptr<DeadlineState> arm_deadline(const std::string& module, double seconds, py::handle error_type,
                                            py::handle text) {
    py::module_ threading = import(kThreading);
    if (!call_method(threading, kCurrentThread).is(call_method(threading, kMainThread))) return nullptr;
    auto state = std::make_shared<DeadlineState>();
    DeadlineState& s = *state;
    s.signal = import(kSignal);
    py::object alarm = getattr(s.signal, kSigalrm);
    s.previous = call_method(s.signal, kGetsignal, alarm);
    if (s.previous.is_none()) return nullptr;
    s.error_type = py::reinterpret_borrow<py::object>(error_type);
    s.text = py::reinterpret_borrow<py::object>(text);
    std::weak_ptr<DeadlineState> weak = state;
    py::object handler = function({module, "deadline_passed", "signum, frame", "Ends work that ran past its deadline."},
                                  [weak](py::handle signum, py::handle frame) {
                                      if (auto held = weak.lock()) on_alarm(*held, signum, frame);
                                  });
    py::object found = call_method(s.signal, kSetitimer, getattr(s.signal, kItimerReal), py::int_(0));
    const double at = now();
    const double delay = to_double(found[py::int_(0)]);
    s.caller_due = delay > 0 ? at + delay : 0;
    s.caller_interval = to_double(found[py::int_(1)]);
    s.due = at + seconds;
    auto restoring = on_scope_exit([&] { disarm_deadline(s); });
    call_method(s.signal, kSignal, alarm, handler);
    rearm(s, at);
    restoring.dismiss();
    return state;
}

void shorten_deadline(DeadlineState& s, double seconds) {
    if (s.stopped || s.fired) return;
    const double at = now();
    s.due = std::min(s.due, at + seconds);
    rearm(s, at);
}

void stop_deadline(DeadlineState& s) { s.stopped = true; }

void raise_if_fired(DeadlineState& s) {
    if (s.fired) raise(call(s.error_type, s.text));
}

void disarm_deadline(DeadlineState& s) {
    s.stopped = true;
    call_method(s.signal, kSetitimer, getattr(s.signal, kItimerReal), py::int_(0));
    const auto restoring = on_scope_exit([&] {
        call_method(s.signal, kSignal, getattr(s.signal, kSigalrm), s.previous);
        if (s.caller_due > 0)
            call_method(s.signal, kSetitimer, getattr(s.signal, kItimerReal),
                        py::float_(std::max(s.caller_due - now(), kShortestWait)), py::float_(s.caller_interval));
    });
    // A signal of the timer that came and waits to be handled goes through
    // our handler while it is still in place: ours is dropped, the caller's
    // is handed on.
    check(PyErr_CheckSignals());
}

}  // namespace tidyrig::core::detail
