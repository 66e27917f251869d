// Module load, in its fixed order: the libraries, the optional log-archive
// uploader, the framework, the package's own modules, the optional
// file-transfer servers, then the constants, functions and the run driver.
#include "publishing/publishing.hpp"
#include "run_files/run_files.hpp"
#include "tidyrig_main.hpp"

namespace tidyrig::tidyrig_main {
namespace {

const char* const kDoc =
    "The tool's entry: the program entry `main` and the run driver\n"
    "`TidyrigMain`, which brings up a dynamic topology and/or cleans devices,\n"
    "then publishes the run.\n";

const char* const kErrorBody =
    "!!! an unhandled exception has interrupted execution !!!\n"
    "\n"
    "This may be caused by:\n"
    "    - keyboard interrupts (ctrl+c)\n"
    "\n"
    "As a consequence:\n"
    "    - execution crashed and the environment may not be cleaned up\n"
    "    - Arkive uploading will likely not occur\n";

void bind_libraries(const Scope& g) {
    for (const char* facility : {"os", "sys", "time", "stat", "shutil", "pprint", "logging", "getpass", "argparse",
                                 "requests", "subprocess", "yaml"})
        g.set(facility, core::import(facility));
    core::bind_from(g, "io", {"BytesIO"});
    core::bind_from(g, "zipfile", {"ZipFile"});
    core::bind_from(g, "calendar", {"timegm"});
    core::bind_from(g, "tempfile", {"TemporaryDirectory"});
    core::bind_from(g, "copy", {"deepcopy"});
    core::bind_from(g, "pathlib", {"Path"});
}

// Present when it imports; any ordinary error of its load counts as absent.
void bind_log_archive_uploader(const Scope& g) {
    try {
        g.set("upload_via_rest", core::import_from("vantu.zarvik.uploadarkive", "upload_via_rest"));
        g.set("INTERNAL", py::bool_(true));
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
        g.set("INTERNAL", py::bool_(false));
    }
}

void bind_framework(const Scope& g) {
    core::bind_from(g, "vantu.log.utils", {"banner"});
    core::bind_from(g, "vantu.utils.email", {"EmailMsg"});
    core::bind_from(g, "vantu.utils.utils", {"get_runtime_env", "get_time"});
    core::bind_from(g, "vantu.datastructures", {"TreeNode"});
    core::bind_from(g, "vantu.log.utils", {"str_shortener"});
    core::bind_from(g, "vantu.utils.dicts", {"recursive_update"});
    core::bind_from(g, "vantu.log.utils", {"ExtendableFormatter"});
    core::bind_from(g, "vantu.jobkit.main", {"build_report_tree"});
    core::bind_from(g, "vantu.log", {"managed_handlers", "warnings"});
    core::bind_from(g, "vantu.log.zarvik", {"ColouredScreenFormatter"});
    g.set("YamlLoader", core::import_from("vantu.utils.yaml", "Loader"));
    g.set("testbed_loader", core::import_from("vantu.topology", "loader"));
    core::bind_from(g, "vantu.jobkit.email", {"TEST_RESULT_ROW"});
    core::bind_from(
        g, "vantu.jobkit.plugins.debug",
        {"check_vantu_version", "write_runtime_values", "write_env_variables", "write_pip_pkgs", "write_tcl_pkgs"});
    core::bind_from(g, "vantu.settings", {"check_settings", "SettingError", "unfit_file_kind", "input_file_problem"});
    core::bind_from(g, "vantu.log.out_of_room", {"is_out_of_room", "RunInfoOutOfRoom"});
}

void bind_package(const Scope& g) {
    core::bind_from(g, "vantu.tidyrig.reporter", {"TidyrigReporter"});
    core::bind_from(g, "vantu.tidyrig.engine", {"TidyrigEngine"});
    py::module_ broker = core::import("vantu.tidyrig.topology_broker");
    // The proxy class is bound when the broker module provides it.
    py::object proxy = core::getattr_or(broker, "BringUp", py::none());
    if (!proxy.is_none()) g.set("BringUp", proxy);
    core::bind_from(g, "vantu.tidyrig.loader", {"TidyrigFileLoader"});
    core::bind_from(g, "vantu.tidyrig.kept_logging", {"ToolLogging"});
    core::bind_from(g, "vantu.tidyrig.exceptions", {"format_exception", "text_of_error"});
    core::bind_from(g, "vantu.tidyrig.exceptions", {"FailedToCreateBringupWorker"});
    core::bind_from(
        g, "vantu.tidyrig.utils",
        {"parse_cli_args", "get_image_sets", "validate_clean_devices", "update_cleandefs_with_actual_device_names",
         "device_names_as_text", "ArgvQuotingParser", "warn_unrecognised_cli_args", "recognise_cli_args"});
    // The base option sets of the proxy and the orchestrator, loaded with the
    // broker: a run that fails before the worker server parses counts their
    // words as recognised.
    core::bind_from(g, "vantu.tidyrig.broker_options", {"populate_topology_broker_parser"});
    core::bind_from(g, "vantu.tidyrig.launch_options", {"populate_base_bringup_parser"});
}

// Absent only on an import error; any other error of its load ends ours.
void bind_file_servers(const Scope& g) {
    try {
        g.set("start_servers", core::import_from("fablio.libs.filetransferutils.fileserver.plugin", "start_servers"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        g.set("start_servers", py::none());
    }
}

// A settings file or mail domain that cannot be used must not end the load
// in a traceback: the run's own settings check reports it in one line.
py::object mail_domain(const Scope& g) {
    try {
        return core::import_from("vantu.settings", "get_setting")("mail_domain", "localhost");
    } catch (py::error_already_set& e) {
        if (!e.matches(g("SettingError"))) throw;
        return py::str("localhost");
    }
}

void set_constants(const Scope& g) {
    g.set("CLI_DESCRIPTION", cli_description());
    g.set("DEFAULT_DIR_LOG", default_dir_log(g));
    g.set("DEFAULT_DIR_FORMAT", py::str("Tidyrig_%Y%b%d_%H:%M:%S.%f"));
    g.set("DOMAIN", mail_domain(g));
    g.set("ARCHIVE_TIME_FMT", py::str("%y-%m"));
    g.set("RESULTRA_UPLOAD_MAX_CONSECUTIVE_RETRIES", py::int_(3));
    g.set("RESULTRA_UPLOAD_POST_FAILED_WAIT_SEC", py::int_(1));
    g.set("RESULTRA_UPLOAD_TIMEOUT_SEC", py::int_(10));
    g.set("ARKIVE_UPLOAD_TIMEOUT_SEC", py::int_(60));
    g.set("MAIL_TIMEOUT_SEC", py::int_(30));
    g.set("ERROR_BODY", py::str(kErrorBody));
}

void load(py::module_ m) {
    const Scope g(m);
    g.set("__doc__", py::str(kDoc));
    bind_libraries(g);
    bind_log_archive_uploader(g);
    bind_framework(g);
    bind_package(g);
    bind_file_servers(g);
    g.set("__all__", py::list(py::make_tuple("TidyrigMain")));
    g.set("logger", g("logging").attr("getLogger")(g.name()));
    g.set("__tidyrig_infra__", py::bool_(true));
    set_constants(g);
    g.set("InputFileError", make_input_file_error(g));
    g.set("DeviceNameError", make_device_name_error(g));
    g.set("CleanMergeError", make_clean_merge_error(g));
    g.set("process_exception", make_process_exception(g));
    g.set("send_email_to_user", make_send_email_to_user(g));
    g.set("add_parser_arguments", make_add_parser_arguments(g));
    g.set("TidyrigMain", make_tidyrig_main(g));
    g.set("main", make_main(g));
}

}  // namespace

namespace {
const core::Name kExitFunction{"exit"};
const core::Name kPprint{"pprint"};
const core::Name kPformat{"pformat"};
const core::Name kModules{"modules"};
const core::Name kResolvedSecrets{"resolved_secrets"};
const char* const kMarkupModule = "vantu.tidyrig.loader.markup";

// The texts the clean files' references took from the testbed's secret
// settings, kept by the markup module as it resolved them (none when it
// was never loaded).
core::SecretValues markup_secrets(const Scope& g) {
    core::SecretValues values;
    py::object modules = core::getattr(g(kSys), kModules);
    PyObject* markup = PyDict_Check(modules.ptr()) ? PyDict_GetItemString(modules.ptr(), kMarkupModule) : nullptr;
    if (!markup) return values;
    py::object resolved = core::getattr_or(py::handle(markup), kResolvedSecrets, py::none());
    if (resolved.is_none()) return values;
    for (py::handle value : resolved) values.add(value);
    return values;
}
}  // namespace

[[noreturn]] void exit_process(const Scope& g, int status) {
    core::call_method(g(kSys), kExitFunction, py::int_(status));
    throw std::logic_error("sys.exit returned");
}

py::object pformat_masked(const Scope& g, py::handle data) {
    py::object pprint = g(kPprint);
    return core::call_method(pprint, kPformat, core::redact_secrets(data, markup_secrets(g)));
}

}  // namespace tidyrig::tidyrig_main

TIDYRIG_MODULE(tidyrig_main, tidyrig::tidyrig_main::load)
