// Masking of the environment record "env.txt" before it reaches its folder.
#pragma once

#include <string>

#include "tidyrig/core.hpp"
#include "tidyrig/rules.hpp"

namespace tidyrig::tidyrig_main {
namespace py = pybind11;

// Where the record's sections start (byte offsets in what the writers wrote), as far as
// their writers got; npos for a section not reached. The environment
// variables run up to the package lists, which run to the end.
struct EnvRecordLayout {
    std::size_t variables_from = std::string::npos;
    std::size_t packages_from = std::string::npos;
};

// Writes the record the writers left in `content` to the file at `path`,
// with the values of secret-looking names, the texts of `tokens` and the
// passwords of URLs masked: only masked bytes reach the folder, through a new
// file there (created exclusively, not through a link) which then replaces
// any file at `path`. A record that cannot be written leaves no file behind.
void write_masked_env_record(const core::Scope& g, py::handle path, const std::string& content,
                             const core::SecretValues& tokens, const EnvRecordLayout& layout);

}  // namespace tidyrig::tidyrig_main
