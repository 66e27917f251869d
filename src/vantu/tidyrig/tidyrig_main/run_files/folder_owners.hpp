// For a run as root: the folders the run writes into, checked against
// another account each time one is made or opened.
#pragma once

#include "names.hpp"

namespace tidyrig::tidyrig_main {
namespace py = pybind11;

// Raises SettingError naming `what` and `path` when the tool runs as root
// and a folder from the root down to `path` is one another account
// controls: it belongs to that account (a link of that account included),
// or every account, or a group other than root's, may write to it without
// the sticky bit.
void refuse_foreign_folder(const core::Scope& g, py::handle path, const char* what);

// The folder temporary directories are made in (tempfile's), refused as
// `refuse_foreign_folder` refuses one, as "Temporary folder".
void refuse_foreign_tempdir(const core::Scope& g);

// Makes the folder `path` and its missing parents (as os.makedirs with
// exist_ok). Run as root, each folder is made or found one at a time from
// the root down, never through a link made in its place, and checked as
// `refuse_foreign_folder` does once it is there, before anything is made in
// it; a refusal names `what` and `shown`.
void make_run_folders(const core::Scope& g, py::handle path, const char* what, py::handle shown);

}  // namespace tidyrig::tidyrig_main
