// The deadline of a block of work, by ITIMER_REAL and SIGALRM through
// Python's signal module (so that the handler runs as Python's do: between
// the work's steps and inside its waits, which it interrupts).
#include "tidyrig/core/alarm_deadline.hpp"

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
const Name kGetitimer{"getitimer"};
const Name kSetitimer{"setitimer"};
const Name kGetsignal{"getsignal"};
const Name kItimerReal{"ITIMER_REAL"};
const Name kSigalrm{"SIGALRM"};

}  // namespace

// Returns an empty object, arming nothing, in three cases: off the main thread, with ITIMER_REAL
// already running, or when the current SIGALRM handler was not set from Python; otherwise it gives
// the previous handler, which the caller hands to disarm_deadline.
py::object arm_deadline(const std::string& module, double seconds, py::handle error_type, py::handle text) {
    py::module_ threading = import(kThreading);
    // Python's signal.signal refuses to install a handler from any thread but the main one.
    if (!call_method(threading, kCurrentThread).is(call_method(threading, kMainThread))) return py::object();
    py::module_ signal = import(kSignal);
    py::object timer = getattr(signal, kItimerReal);
    // getitimer gives (delay, interval); a delay above zero means a timer is already counting, and
    // arming again would replace it.
    if (to_double(call_method(signal, kGetitimer, timer)[py::int_(0)]) > 0) return py::object();
    py::object alarm = getattr(signal, kSigalrm);
    py::object previous = call_method(signal, kGetsignal, alarm);
    // getsignal answers None for a handler not installed from Python, which could not be put back
    // afterwards.
    if (previous.is_none()) return py::object();
    py::object error = py::reinterpret_borrow<py::object>(error_type);
    py::object message = py::reinterpret_borrow<py::object>(text);
    py::object handler = function({module, "deadline_passed", "signum, frame", "Ends work that ran past its deadline."},
                                  [error, message](py::handle, py::handle) { raise(call(error, message)); });
    call_method(signal, kSignal, alarm, handler);
    // If setitimer fails, the previous handler goes back; once the timer runs, the guard is
    // dismissed so the new handler stays.
    auto restoring = on_scope_exit([&] { call_method(signal, kSignal, alarm, previous); });
    call_method(signal, kSetitimer, timer, py::float_(seconds));
    restoring.dismiss();
    return previous;
}

void disarm_deadline(py::handle previous) {
    py::module_ signal = import(kSignal);
    // The timer stops first and the handler goes back at scope exit, so the restore runs even when
    // stopping fails.
    const auto restoring = on_scope_exit([&] { call_method(signal, kSignal, getattr(signal, kSigalrm), previous); });
    call_method(signal, kSetitimer, getattr(signal, kItimerReal), py::int_(0));
}

}  // namespace tidyrig::core::detail
