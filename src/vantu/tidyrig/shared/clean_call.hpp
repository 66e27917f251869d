// How a clean is called, by each of its runners (the clean worker and the
// mini-clean's children): `async def` and generator functions only make an
// object when called, and nothing that runs a clean would ever step it.
#pragma once

#include <string>

#include "tidyrig/core.hpp"

namespace tidyrig::clean_call {
namespace py = pybind11;

// `clean(*args, **kwargs)`, a clean of `cleaner` for `device`: its result,
// unless that says the clean never ran: "a coroutine" (Python's, or a
// compiled one of the core), "a generator", "an async generator" or "an
// awaitable" (anything else with `__await__`: a future, a task, a
// gathering; or a future of `concurrent.futures`, whose work runs elsewhere
// or never). Then the object is put away unstarted (a coroutine or generator
// closed, a future cancelled; a coroutine dropped unstarted would warn that
// it was never awaited) and a TypeError naming the cleaner's class, the
// device and what was returned is thrown. A `concurrent.futures` future
// that is done (and not cancelled) when the clean returns is no such
// result: its work ran, and its result is given, or its error thrown.
//
// A process the clean forked that comes back here (a cleaner's helper whose
// code returned or raised) never goes on into the runner, which would report
// for the device: it logs how it left the clean (a log line of `g`'s logger,
// masked as every log line of the run) and ends with status 1; an exit
// request with a number ends it with that status.
py::object call_clean(const core::Scope& g, py::handle cleaner, py::handle clean, py::handle args, py::handle kwargs,
                      py::handle device);

// The target of a mini-clean child that cleans `device=...` with `cleaner`:
// a bound method of the cleaner (`__self__` the cleaner, `__name__` "clean")
// that runs, in the forked child, the cleaner's `clean` as found now through
// `call_clean`, as a clean worker runs a clean (the subreaper of what it
// starts, ended with the process that made the target, what it leaves
// running ended and named: `process_tree.clean_as_subreaper`), under the
// signal guard installed for the child itself. Where that
// `clean` is a method of the cleaner, its function is the target's
// `__wrapped__`, so that `inspect` reads its parameters.
py::object child_clean_method(const core::Scope& g, py::handle cleaner);

}  // namespace tidyrig::clean_call
