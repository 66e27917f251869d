// A clean whose body never ran: `async def` and generator functions only make
// an object when called, and nothing that runs a clean would ever step it.
#pragma once

#include <pybind11/pybind11.h>

namespace tidyrig::core {

namespace py = pybind11;

// What `clean` returned, when it is such an object: "a coroutine", "a
// generator" or "an async generator"; null for any other result.
const char* unstarted_body(py::handle result);

// Fails a clean whose `result` says its body never ran: the object is closed
// unstarted (a coroutine dropped unstarted would warn that it was never
// awaited) and a TypeError naming the cleaner's class and the device is
// thrown. Any other result is left alone, as every runner of a clean ignores it.
void refuse_unstarted_clean(py::handle result, py::handle cleaner, py::handle device_name);

}  // namespace tidyrig::core
