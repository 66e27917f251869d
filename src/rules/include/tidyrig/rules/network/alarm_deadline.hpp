// An overall deadline on a block of blocking work, kept by the process's
// interval timer. Each wait of the work (a connection, a read, a write) may
// have a time-out of its own, but a peer that sends a little at a time
// passes every one of them; the timer ends the work as a whole.
//
// The timer is shared, not taken: a timer that a caller armed before (a job
// wrapper's alarm, a test runner's time-out, an outer deadline) stays armed
// for its own moment, and its handler hears it then, as if nothing stood in
// between; both come back as they were found when the work ends.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

#include "tidyrig/core/scope_guard.hpp"

namespace tidyrig::core {
namespace py = pybind11;

namespace detail {
struct DeadlineState;
// Arms the timer with a SIGALRM handler that raises `error_type(text)` after
// `seconds`; a null state when the timer is not ours to share (not the main
// thread, or a handler set outside Python that could not be put back).
std::shared_ptr<DeadlineState> arm_deadline(const std::string& module, double seconds, py::handle error_type,
                                            py::handle text);
void shorten_deadline(DeadlineState& state, double seconds);
void stop_deadline(DeadlineState& state);
// Raises the deadline's error when its moment came while the work ran, even
// though the work caught it and went on.
void raise_if_fired(DeadlineState& state);
// Stops the timer; hands a moment of the caller's timer that came meanwhile
// to the caller's handler; puts that handler and timer back.
void disarm_deadline(DeadlineState& state);
}  // namespace detail

// What the work may do with its deadline.
class Deadline {
public:
    explicit Deadline(std::shared_ptr<detail::DeadlineState> state) : state_(std::move(state)) {}
    // The deadline comes at the latest `seconds` from now.
    void shorten_to(double seconds) {
        if (state_) detail::shorten_deadline(*state_, seconds);
    }
    // The work is done: the deadline raises no more, even when its moment
    // has already come and its signal waits to be handled.
    void stop() {
        if (state_) detail::stop_deadline(*state_);
    }

private:
    std::shared_ptr<detail::DeadlineState> state_;
};

// Runs `work(deadline)`; when it is still running after `seconds`, the error
// `error_type(text)` is raised inside whatever wait it is in (the main
// thread's signal handlers run there), and again every few hundredths of a
// second until the work ends: code in between that catches the error and
// tries again is cut again. Work that caught it and returned still ends in
// the error: what it gives after its bound is not taken. Off the main
// thread the work runs bounded by its own time-outs alone. `module` names
// the handler.
template <typename W>
auto with_deadline(const std::string& module, double seconds, py::handle error_type, py::handle text, W&& work)
    -> decltype(std::forward<W>(work)(std::declval<Deadline&>())) {
    std::shared_ptr<detail::DeadlineState> state = detail::arm_deadline(module, seconds, error_type, text);
    Deadline deadline(state);
    if (!state) return std::forward<W>(work)(deadline);
    auto disarming = on_scope_exit([&state] { detail::disarm_deadline(*state); });
    return disarming.run([&]() -> decltype(auto) {
        using Result = decltype(std::forward<W>(work)(deadline));
        if constexpr (std::is_void_v<Result>) {
            std::forward<W>(work)(deadline);
            detail::raise_if_fired(*state);
        } else {
            Result result = std::forward<W>(work)(deadline);
            detail::raise_if_fired(*state);
            return result;
        }
    });
}

}  // namespace tidyrig::core
