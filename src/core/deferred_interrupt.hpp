// The interrupt or exit request that a cleanup raised while another error
// passed through the end of its scope (scope_guard.hpp). A destructor can
// neither see that error nor throw then, yet the interrupt must not be lost:
// it is kept, and replaces the passing error where the core next catches it
// (a scope guard's run(), the end of a cleanup's block, translate_errors), as
// a `finally` block's error replaces the one passing through it, the passing
// error in its context chain. What is kept belongs to the innermost block
// (detail::InterruptBlock, errors.hpp). The core's own: modules clean up
// through scope guards.
#pragma once

#include <pybind11/pybind11.h>

namespace tidyrig::core {
namespace py = pybind11;

// Keeps `interrupt` for the current block; the one kept there before goes at
// the end of its context chain, as the error a second `finally` block's
// error replaces.
void keep_interrupt(py::error_already_set& interrupt);

// Whether the current block keeps one.
bool interrupt_kept();

// Makes the kept interrupt the current Python error, the error set now (if
// any) at the end of its context chain, and forgets it; false (nothing
// changed) when none is kept.
bool raise_kept_interrupt();

}  // namespace tidyrig::core
