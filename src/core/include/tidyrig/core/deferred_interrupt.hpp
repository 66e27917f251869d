// An interrupt or exit request raised by a cleanup while another error
// passes. A destructor cannot throw then (the C++ runtime would end the
// process), yet the interrupt must not be lost: it is kept for the thread and
// raised in place of the passing error where the C++ body hands its outcome
// back to the interpreter (translate_errors), as a `finally` block's error
// replaces the one passing through it. Until then the passing error counts as
// no ordinary error (is_ordinary), so no `except Exception` stand-in on the
// way handles it.
#pragma once

#include <pybind11/pybind11.h>

namespace tidyrig::core {
namespace py = pybind11;

// Keeps `interrupt` for this thread; one kept before becomes its context.
void defer_interrupt(py::error_already_set& interrupt);

// Whether this thread keeps one.
bool interrupt_deferred();

// Makes the kept interrupt the current Python error, the error set now (if
// any) as its context, and forgets it; false (nothing changed) when none is
// kept.
bool raise_deferred_interrupt();

}  // namespace tidyrig::core
