// SIGTERM taken as Control-C: one handler and one flag for the process, kept
// by the signal guard module. The tool (for its whole run) and the bring-up
// proxy (while it holds a worker) both go through these, so that whoever
// takes it and whoever asks whether it came see the same.
#pragma once

#include <pybind11/pybind11.h>

namespace tidyrig::core {
namespace py = pybind11;

// Takes SIGTERM as Control-C when it is at its default disposition, and says
// whether it did (the caller then gives it back); a SIGTERM heard before is
// forgotten.
bool take_sigterm();
// Gives SIGTERM its default disposition back, if it is still taken, and
// forgets a SIGTERM heard.
void give_back_sigterm();
// Whether SIGTERM came since it was last taken, even one whose interrupt was
// dropped on its way.
bool sigterm_heard();
// Whether the error `e` is the interrupt a SIGTERM became.
bool interrupted_by_sigterm(const py::error_already_set& e);

}  // namespace tidyrig::core
