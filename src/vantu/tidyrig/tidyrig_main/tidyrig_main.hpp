// The tool's entry module: the program entry, the run driver and its option
// table, parsers and logging set-up.
//
// Names the load binds for the bodies (looked up through the Scope when used):
//   libraries (Python's standard library, and requests and yaml): os, sys,
//     time, stat, shutil, pprint, logging, getpass,
//     argparse, requests, subprocess, yaml, BytesIO, ZipFile,
//     timegm, TemporaryDirectory, deepcopy, Path
//   optional: upload_via_rest and INTERNAL, start_servers
//   framework: banner, EmailMsg, get_runtime_env, get_time, TreeNode,
//     str_shortener, recursive_update, ExtendableFormatter, build_report_tree,
//     managed_handlers, warnings, ColouredScreenFormatter, YamlLoader,
//     testbed_loader, TEST_RESULT_ROW, the environment record writers,
//     check_settings, SettingError, unfit_file_kind, is_out_of_room,
//     RunInfoOutOfRoom
//   package: TidyrigReporter, TidyrigEngine, topology_broker (the module),
//     BringUp, TidyrigFileLoader,
//     format_exception, FailedToCreateBringupWorker, parse_cli_args,
//     get_image_sets, validate_clean_devices,
//     update_cleandefs_with_actual_device_names, ArgvQuotingParser,
//     warn_unrecognised_cli_args, recognise_cli_args,
//     populate_topology_broker_parser, populate_base_bringup_parser
//   own: logger, the module constants and InputFileError
#pragma once

#include <string>
#include <vector>

#include "names.hpp"
#include "publishing/publishing.hpp"
#include "run_files/folder_owners.hpp"
#include "tidyrig/core.hpp"
#include "tidyrig/rules.hpp"
#include "tidyrig/rules/run_files/login_name.hpp"

namespace tidyrig::tidyrig_main {
namespace py = pybind11;
using core::Scope;
using namespace names;  // NOLINT: the module's own shared names

// Module constants built from the process state at load time.
py::str cli_description();
py::str default_dir_log(const Scope& g);

// Module functions.
py::object make_process_exception(const Scope& g);
py::object make_add_parser_arguments(const Scope& g);
py::object make_main(const Scope& g);

// The run driver class, its methods added in their order.
py::object make_tidyrig_main(const Scope& g);
void add_construction(const Scope& g, py::dict& ns);    // __init__
void add_env_record(const Scope& g, py::dict& ns);      // write_env_file
void add_help_members(const Scope& g, py::dict& ns);    // the help texts
void add_bringup_steps(const Scope& g, py::dict& ns);   // the three bring-up steps
void add_clean_phase(const Scope& g, py::dict& ns);     // do_clean_if_required
void add_logging_setup(const Scope& g, py::dict& ns);   // configure_logging
void add_parser_members(const Scope& g, py::dict& ns);  // configure_local_parser, configure_parser
void add_run_members(const Scope& g, py::dict& ns);     // cleanup, run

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

// Masks the run's secrets in every log line from now on: its long tokens and
// the URL rule's secrets (`masked_text`), by a filter on the log handlers
// that replaces an earlier driver's; with `warn_short`, logs one warning for
// each token too short to be masked there.
void mask_secrets_in_log(const Scope& g, py::handle self, bool warn_short);
// Makes the run reporter mask the same secrets in every report file it and
// its device reporters (those of the forked clean workers too) write.
void mask_secrets_in_reports(const Scope& g, py::handle self);

// The error class of an input file that is no regular file, and the check
// of the testbed and clean files that raises it (input_files.cpp).
py::object make_input_file_error(const Scope& g);
void check_input_files(const Scope& g, py::handle self);
// Copies the input file `source` to `target` (a new file of the run-info
// directory) with the source's permission bits, as cp keeps them.
void copy_input_file(const Scope& g, py::handle source, py::handle target);

// The guarded part of the constructor. With `commandline` (the driver serves
// a command line), the words no option set of the run took are named in a
// warning.
void load_testbed_and_clean_config(const Scope& g, py::handle self, bool commandline);

// SIGTERM is taken as Control-C (sigterm_policy.hpp) by `main` for its
// whole call and by `run` for its other callers. end_by_sigterm (sigterm.cpp)
// gives it back and ends the process by SIGTERM, as it would have ended had
// the signal not been taken (it returns only when it cannot).
void end_by_sigterm(const Scope& g);

// Small shared helpers.
using core::none;
// `sys.exit(status)`: raises the exit request.
[[noreturn]] void exit_process(const Scope& g, int status);
// pprint.pformat of a copy of `data` whose secret-looking values are masked.
py::object pformat_masked(const Scope& g, py::handle data);

}  // namespace tidyrig::tidyrig_main
