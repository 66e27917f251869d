// Removing a file whose removal may fail without failing the work: a
// temporary file, or a record dropped in a cleanup.
#pragma once

#include <pybind11/pybind11.h>

#include "tidyrig/core/names.hpp"

namespace tidyrig::core {
namespace py = pybind11;

// The errors a quiet removal drops: an OSError alone (the file is gone
// already, or may not be removed), or every ordinary error (is_ordinary).
enum class Dropped { os_error, ordinary_error };

// `os.<function>(path)`, `function` being `remove` or `unlink` as the caller
// names it; the errors `dropped` names are dropped, any other error passes,
// and an interrupt or exit request always does.
void remove_quietly(py::handle os, const Name& function, py::handle path, Dropped dropped);

}  // namespace tidyrig::core
