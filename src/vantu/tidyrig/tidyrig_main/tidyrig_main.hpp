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
//   own: logger, the module constants, InputFileError, DeviceNameError and
//     CleanMergeError
#pragma once

#include <string>
#include <vector>

#include "names.hpp"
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
void add_help_members(const Scope& g, py::dict& ns);    // the help texts
void add_bringup_steps(const Scope& g, py::dict& ns);   // the three bring-up steps
void add_clean_phase(const Scope& g, py::dict& ns);     // do_clean_if_required
void add_logging_setup(const Scope& g, py::dict& ns);   // configure_logging
void add_parser_members(const Scope& g, py::dict& ns);  // configure_local_parser, configure_parser
void add_run_members(const Scope& g, py::dict& ns);     // cleanup, run

// In a bring-up run, the clean's device names written as logical names bound
// to the actual devices; a name that binds to nothing raises DeviceNameError,
// whose class make_device_name_error makes (device_binding.cpp).
void bind_logical_device_names(const Scope& g, py::handle self);
py::object make_device_name_error(const Scope& g);
// The error of an output clean configuration that could not be merged
// (bringup_steps.cpp): logged where it happens, so it adds no line.
py::object make_clean_merge_error(const Scope& g);

// The guarded part of the constructor. With `commandline` (the driver serves
// a command line), the words no option set of the run took are named in a
// warning.
void load_testbed_and_clean_config(const Scope& g, py::handle self, bool commandline);

// SIGTERM is taken as Control-C (sigterm_policy.hpp) by `main` for its
// whole call and by `run` for its other callers. end_by_sigterm (sigterm.cpp)
// gives it back and ends the process by SIGTERM, as it would have ended had
// the signal not been taken (it returns only when it cannot).
void end_by_sigterm(const Scope& g);

// Streams an interrupt left half made (half_made_streams.cpp): once the
// run was interrupted, `quiet` sends the failed close of such a stream, which
// Python reports when it collects it, to the task log instead of the screen;
// `give_back` puts the report hook that was in place back.
class HalfMadeStreams {
public:
    void quiet(const Scope& g);
    void give_back(const Scope& g);

private:
    py::object previous_;
    py::object hook_;
};

// Runs `work`, which imports plug-ins, and gives the tool's logging back
// afterwards (kept_logging.py): a plug-in that configures logging at import
// must not close the task log nor silence the tool's loggers.
template <class Work>
auto keeping_tool_logging(const Scope& g, Work&& work) {
    py::object kept = core::call(g(names::kToolLogging));
    const auto restoring = core::on_scope_exit([&] { core::call_method(kept, names::kRestore); });
    return work();
}

// Small shared helpers.
using core::none;
// `sys.exit(status)`: raises the exit request.
[[noreturn]] void exit_process(const Scope& g, int status);
// pprint.pformat of a copy of `data` whose secret-looking values are masked.
py::object pformat_masked(const Scope& g, py::handle data);

}  // namespace tidyrig::tidyrig_main
