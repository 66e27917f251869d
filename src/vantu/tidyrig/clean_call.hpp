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
// gathering). Then the object is put away unstarted (a coroutine or
// generator closed, an asyncio future cancelled; a coroutine dropped
// unstarted would warn that it was never awaited) and a TypeError naming the
// cleaner's class, the device and what was returned is thrown.
py::object call_clean(py::handle cleaner, py::handle clean, py::handle args, py::handle kwargs, py::handle device);

// The target of a child that cleans `device=...` with `cleaner`: a bound
// method of the cleaner (`__self__` the cleaner, `__name__` "clean"), which
// calls the cleaner's `clean` as found now through `call_clean`. Where that
// `clean` is a method of the cleaner, its function is the target's
// `__wrapped__`, so that `inspect` reads its parameters.
py::object checked_clean(const std::string& module, py::handle cleaner);

}  // namespace tidyrig::clean_call
