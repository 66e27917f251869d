// The process's event loop for an orchestrator, the same on every Python version.
#include "orchestrator.hpp"

namespace tidyrig::bases {
namespace {

const core::Name kCatchWarnings{"catch_warnings"}, kSimplefilter{"simplefilter"}, kEnter{"__enter__"},
    kExit{"__exit__"}, kGetEventLoop{"get_event_loop"}, kNewEventLoop{"new_event_loop"},
    kSetEventLoop{"set_event_loop"};

// The loop this thread runs or has set, or None. Python's "current loop"
// call also makes one when there is none, but from 3.12 on it warns that it
// does, and 3.14 refuses: that warning is made an error here, so that both
// mean "none yet" and nothing is made or reported.
py::object current_loop(const Scope& g) {
    py::object warnings = g(kWarnings);
    py::object filters = core::call_method(warnings, kCatchWarnings);
    core::call_method(filters, kEnter);
    const auto restoring =
        core::on_scope_exit([&] { core::call_method(filters, kExit, core::none(), core::none(), core::none()); });
    try {
        core::call_method(warnings, kSimplefilter, py::str("error"), py::handle(PyExc_DeprecationWarning));
        return core::call_method(g(kAsyncio), kGetEventLoop);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_DeprecationWarning) && !e.matches(PyExc_RuntimeError)) throw;
    }
    return core::none();
}

}  // namespace

py::object process_event_loop(const Scope& g) {
    py::object loop = current_loop(g);
    if (!loop.is_none()) return loop;
    loop = core::call_method(g(kAsyncio), kNewEventLoop);
    core::call_method(g(kAsyncio), kSetEventLoop, loop);
    return loop;
}

}  // namespace tidyrig::bases
