// Masking of the environment record "env.txt" once its writers are done.
#pragma once

#include <string>

#include "tidyrig/core.hpp"

namespace tidyrig::tidyrig_main {
namespace py = pybind11;

// Where the record's sections start (byte offsets in the file), as far as
// their writers got; npos for a section not reached. The environment
// variables run up to the package lists, which run to the end.
struct EnvRecordLayout {
    std::size_t variables_from = std::string::npos;
    std::size_t packages_from = std::string::npos;
};

// Rewrites the file at `path` with the values of secret-looking names, the
// texts of `tokens` and the passwords of URLs masked: the masked content goes
// to a temporary file in the same folder, which then replaces the file. A
// file that cannot be masked is removed rather than left in clear.
void mask_env_record(const core::Scope& g, py::handle path, const core::SecretValues& tokens,
                     const EnvRecordLayout& layout);

}  // namespace tidyrig::tidyrig_main
