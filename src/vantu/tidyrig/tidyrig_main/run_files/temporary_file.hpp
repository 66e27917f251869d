// A temporary file of the run's own, under a random name no entry of its
// folder has (created exclusively and never through a link), to be renamed
// into place once written.
#pragma once

#include "tidyrig/core.hpp"

namespace tidyrig::tidyrig_main {
namespace py = pybind11;

struct TemporaryFile {
    py::object fd;    // open for writing; the caller closes it
    py::object path;  // folder, prefix, random part and suffix joined
};

// Creates `prefix<random><suffix>` in `folder` (O_CREAT | O_EXCL |
// O_NOFOLLOW, core/new_files.hpp): a name some other entry took is passed
// over for another. Never writable by every account, whatever the umask.
TemporaryFile create_temporary_file(const core::Scope& g, py::handle folder, const char* prefix, const char* suffix);

// Writes all of `data` to the descriptor `fd`, unbuffered, so that a
// refusal (a full file system) is raised once, by the write that met it.
void write_all(const core::Scope& g, py::handle fd, const std::string& data);

}  // namespace tidyrig::tidyrig_main
