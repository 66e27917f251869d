// Masking of the environment record "env.txt" once its writers are done.
#pragma once

#include "tidyrig/core.hpp"

namespace tidyrig::tidyrig_main {
namespace py = pybind11;

// Rewrites the file at `path` with the values of secret-looking variables and
// the texts of `tokens` masked: the masked content goes to a temporary file
// in the same folder, which then replaces the file. A file that cannot be
// masked is removed rather than left in clear.
void mask_env_record(const core::Scope& g, py::handle path, const core::SecretValues& tokens);

}  // namespace tidyrig::tidyrig_main
