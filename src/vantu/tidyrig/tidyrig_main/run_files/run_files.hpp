// What the run's files offer the driver: the run-info directory, the run's
// folders, the input files and the environment record. Their refusals for a
// run as root are in folder_owners.hpp.
#pragma once

#include "run_files/folder_owners.hpp"
#include "tidyrig_main.hpp"

namespace tidyrig::tidyrig_main {

// The run-info directory. `name_runinfo_dir`: the constructor's naming, the
// run-info root joined with the current time (nothing is made).
// `make_runinfo_dir`: makes the directory `runinfo_dir` names; a name the
// constructor gave is made as the run's own, the next free name of its
// format taken when another run has it, and `runinfo_dir` follows.
void name_runinfo_dir(const Scope& g, py::handle self);
void make_runinfo_dir(const Scope& g, py::handle self);

// The run-info root and the archive directory made absolute, before the
// naming; for a run as root that writes them, a folder another account
// controls is refused (SettingError), here and again where each is made
// (folder_owners.hpp).
void fix_run_folders(const Scope& g, py::handle self);

// The error class of an input file that is no regular file, and the check
// of the testbed and clean files that raises it (input_files.cpp).
py::object make_input_file_error(const Scope& g);
void check_input_files(const Scope& g, py::handle self);
// Called where a loader failed on the input files `sources` (one, or a list):
// raises that error for the first of them that is not UTF-8 text or not
// YAML, naming the file, as the settings file is told; returns otherwise.
void refuse_unreadable_inputs(const Scope& g, py::handle sources, const char* what);
// Copies the input file `source` to `target` (a new file of the run-info
// directory) with the source's permission bits, as cp keeps them.
void copy_input_file(const Scope& g, py::handle source, py::handle target);

// The driver's write_env_file (env_record.cpp).
void add_env_record(const Scope& g, py::dict& ns);

}  // namespace tidyrig::tidyrig_main
