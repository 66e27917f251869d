// Removing a file whose removal may fail without failing the work.
#include "tidyrig/rules/run_files/remove_quietly.hpp"

#include "tidyrig/core/calls.hpp"
#include "tidyrig/core/errors.hpp"

namespace tidyrig::core {

void remove_quietly(py::handle os, const Name& function, py::handle path, Dropped dropped) {
    try {
        call_method(os, function, path);
    } catch (py::error_already_set& e) {
        // Neither test lets an interrupt or an exit request through: neither
        // is an OSError, and neither is ordinary.
        if (!(dropped == Dropped::os_error ? e.matches(PyExc_OSError) : is_ordinary(e))) throw;
    }
}

}  // namespace tidyrig::core
