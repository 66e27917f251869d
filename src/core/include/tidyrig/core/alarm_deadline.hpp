// An overall deadline on a block of blocking work, kept by the process's
// interval timer. Each wait of the work (a connection, a read, a write) may
// have a time-out of its own, but a peer that sends a little at a time
// passes every one of them; the timer ends the work as a whole.
#pragma once

#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "tidyrig/core/scope_guard.hpp"

namespace tidyrig::core {
namespace py = pybind11;

namespace detail {
// Arms the timer with a SIGALRM handler that raises `error_type(text)`, and
// gives the handler it replaced; a null object when the timer is not ours to
// take (not the main thread, someone else's timer armed, or a handler set
// outside Python that could not be put back).
py::object arm_deadline(const std::string& module, double seconds, py::handle error_type, py::handle text);
// Stops the timer and puts the previous handler back.
void disarm_deadline(py::handle previous);
}  // namespace detail

// Runs `work`; when it is still running after `seconds`, the error
// `error_type(text)` is raised inside whatever wait it is in (the main
// thread's signal handlers run there). Where the timer cannot be taken, the
// work runs bounded by its own time-outs alone. `module` names the handler.
template <typename W>
decltype(auto) with_deadline(const std::string& module, double seconds, py::handle error_type, py::handle text,
                             W&& work) {
    py::object previous = detail::arm_deadline(module, seconds, error_type, text);
    if (!previous) return std::forward<W>(work)();
    auto disarming = on_scope_exit([&previous] { detail::disarm_deadline(previous); });
    return disarming.run(std::forward<W>(work));
}

}  // namespace tidyrig::core
