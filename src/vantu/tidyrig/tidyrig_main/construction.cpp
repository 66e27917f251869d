// The run driver's constructor: settings from keywords, then the parsed
// command line over them, the run-info directory's name and the logging
// set-up; then the guarded loading of the testbed and the clean files.
#include "tidyrig_main.hpp"
#include "tokens.hpp"

namespace tidyrig::tidyrig_main {
namespace {

const char* const kParams =
    "self, testbed_file=None, clean_files=None, clean_devices=None, loglevel=20, logdir=None, "
    "no_logdir=None, orchestrator=None, debug=False, no_mail=False, commandline=False, "
    "device_image_deprecated=None, os_image_deprecated=None, clean_separator=':', device_image=None, os_image=None, "
    "group_image=None, platform_image=None, legacy=True, parser=None, no_upload=False, runinfo_dir=None, "
    "archive_dir=None, no_archive_subdir=False, **kwargs";

const char* const kDoc =
    "Prepares one run: settings from the keywords and the command line, the\n"
    "run-info directory, logging, the testbed and the clean configuration, and\n"
    "the bring-up proxy when bring-up is wanted. With a help request it prints\n"
    "the help of every option set and ends the process.\n";

const char* const kClassDoc =
    "Implements the bring-up and clean behaviour of the tool.\n"
    "\n"
    "Bring-up turns a logical topology into an actual topology of physical\n"
    "and/or software-based routers. Clean prepares one or more physical devices\n"
    "for testing by placing user-specified images on them; it may also include\n"
    "steps such as netbooting, bringing a device up from ROM-monitor mode, or\n"
    "power-cycling a device to recover it.\n";

void store(py::handle self, const core::Args& a, std::initializer_list<const char*> names) {
    for (const char* name : names) py::setattr(self, name, a[name]);
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i) text += (i ? " " : "") + words[i];
    return text;
}

void presets(const Scope& g, py::handle self, const core::Args& a) {
    store(self, a,
          {"testbed_file", "clean_files", "clean_devices", "device_image_deprecated", "os_image_deprecated",
           "clean_separator", "device_image", "os_image", "group_image", "platform_image", "loglevel", "logdir",
           "no_logdir", "runinfo_dir", "debug", "no_mail"});
    self.attr("testbed") = none();
    store(self, a, {"orchestrator"});
    self.attr("bringup") = none();
    self.attr("help_requested") = false;
    self.attr("reporter") = none();
    self.attr("cli") = joined(masked_argv(g));
    self.attr("submitter") = g("getpass").attr("getuser")();
    self.attr("user") = g("getpass").attr("getuser")();
    self.attr("result_id") = none();
    self.attr("tmplogdir") = none();
    self.attr("runtime_env") = g("get_runtime_env")();
    self.attr("watchpane") = false;
    for (const char* name : {"watchpane_host", "watchpane_port", "watchpane_callback_url", "watchpane_callback_token"})
        py::setattr(self, name, py::none());
    store(self, a, {"archive_dir", "no_archive_subdir", "no_upload"});
    for (const char* name : {"image_sets", "task_details", "task_summary"}) py::setattr(self, name, py::none());
}

void build_parsers(py::handle self, const core::Args& a) {
    py::object commandline = a["commandline"], legacy = a["legacy"], parser = a["parser"];
    if (core::truthy(parser)) {
        self.attr("local_parser") = parser;
        self.attr("parser") = self.attr("configure_parser")(commandline, legacy);
        return;
    }
    self.attr("local_parser") = self.attr("configure_local_parser")(commandline, legacy);
    self.attr("parser") = self.attr("configure_parser")(commandline, legacy);
    self.attr("_update_local_help")();
}

void merge_local_options(const Scope& g, py::handle self) {
    py::object cliargs = g("parse_cli_args")(self.attr("local_parser"));
    self.attr("local_cliargs") = cliargs;
    py::object devices = cliargs.attr("get")("clean_devices");
    if (core::truthy(devices)) cliargs["clean_devices"] = py::str(" ").attr("join")(devices);
    self.attr("image_sets") = g("get_image_sets")(cliargs);
    for (py::handle item : cliargs.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        py::setattr(self, kv[0], kv[1]);
    }
}

void debug_by_pdb(const Scope& g, py::handle self) {
    if (core::truthy(self.attr("debug"))) return;
    for (py::handle word : g("sys").attr("argv")) {
        if (py::isinstance<py::str>(word) && std::string(py::str(word)) == "-pdb") {
            self.attr("debug") = true;
            return;
        }
    }
}

void name_runinfo_dir(const Scope& g, py::handle self) {
    if (core::truthy(self.attr("logdir"))) {
        g("logger").attr("warning")("DeprecationWarning: --logdir is deprecated. Use --runinfo-dir instead");
        self.attr("runinfo_dir") = self.attr("logdir");
    }
    if (core::truthy(self.attr("runinfo_dir"))) {
        py::object stamp = g("get_time")().attr("strftime")(g("DEFAULT_DIR_FORMAT"));
        self.attr("runinfo_dir") = g("os").attr("path").attr("join")(self.attr("runinfo_dir"), stamp);
    }
}

// The temporary log directory goes away with a constructor that fails.
template <typename F>
void removing_tmplogdir_on_failure(py::handle self, F step) {
    try {
        step();
    } catch (py::error_already_set& e) {
        const core::Handling handling(e);
        if (core::truthy(core::getattr_or(self, "tmplogdir", py::none()))) self.attr("cleanup")();
        throw;
    }
}

}  // namespace

void add_construction(const Scope& g, py::dict& ns) {
    std::map<std::string, py::object> defaults{{"loglevel", g("logging").attr("INFO")}};
    ns["__doc__"] = kClassDoc;
    ns["__init__"] =
        core::method({g.name(), "TidyrigMain.__init__", kParams, kDoc, defaults}, [g](const core::Args& a) {
            py::object self = a["self"];
            presets(g, self, a);
            build_parsers(self, a);
            removing_tmplogdir_on_failure(self, [&] {
                merge_local_options(g, self);
                debug_by_pdb(g, self);
                name_runinfo_dir(g, self);
                self.attr("configure_logging")();
                load_testbed_and_clean_config(g, self);
            });
            return none();
        });
}

}  // namespace tidyrig::tidyrig_main
