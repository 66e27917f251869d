// For a run as root: the folders the run writes into, checked against
// another account each time one is made or opened.
#pragma once

#include "names.hpp"

namespace tidyrig::tidyrig_main {
namespace py = pybind11;

// A folder the run writes into, as its lines name it: the label they start
// with, the advice a refusal ends with, and the option that names another
// place when the folder cannot be made.
struct RunFolder {
    const char* label;
    const char* advice;
    const char* option;
};

extern const RunFolder kTemporaryFolder;
extern const RunFolder kLogDirectory;
extern const RunFolder kRuninfoDirectory;
extern const RunFolder kArchiveDirectory;

// Raises SettingError naming `what`'s label and `path` when the tool runs as root
// and a folder from the root down to `path` is one another account
// controls: it belongs to that account (a link of that account included),
// or every account, or a group other than root's, may write to it without
// the sticky bit.
void refuse_foreign_folder(const core::Scope& g, py::handle path, const RunFolder& what);

// The folder temporary directories are made in (tempfile's), refused as
// `refuse_foreign_folder` refuses one, as the temporary folder.
void refuse_foreign_tempdir(const core::Scope& g);

// Makes the folder `path` and its missing parents (as os.makedirs with
// exist_ok). Run as root, each folder is made or found one at a time from
// the root down, never through a link made in its place, and checked as
// `refuse_foreign_folder` does once it is there, before anything is made in
// it; a refusal names `what` and `shown`.
void make_run_folders(const core::Scope& g, py::handle path, const RunFolder& what, py::handle shown);

}  // namespace tidyrig::tidyrig_main
