// The run driver's constructor: settings from keywords, then the parsed
// command line over them, the run-info directory's name and the logging
// set-up; then the guarded loading of the testbed and the clean files.
#include "run_files/run_files.hpp"
#include "secrets/secrets.hpp"
#include "secrets/tokens.hpp"
#include "tidyrig_main.hpp"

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

// Attribute names set on `self`; the constants that follow name globals read through `g` or
// methods called on `self`.
const core::Name kCleanSeparator{"clean_separator"};
const core::Name kDeviceImage{"device_image"};
const core::Name kOsImage{"os_image"};
const core::Name kGroupImage{"group_image"};
const core::Name kPlatformImage{"platform_image"};
const core::Name kGetRuntimeEnv{"get_runtime_env"};
const core::Name kConfigureParser{"configure_parser"};
const core::Name kConfigureLocalParser{"configure_local_parser"};
const core::Name kUpdateLocalHelp{"_update_local_help"};
const core::Name kLocalCliargs{"local_cliargs"};
const core::Name kGetImageSets{"get_image_sets"};
const core::Name kConfigureLogging{"configure_logging"};

// The constructor's named parameters (`self` left out), in list order.
struct Arguments {
    // Each field is one named parameter. The aggregate initialisation in `__init__` fills them by
    // position, so this order must match the lambda's parameters and `kParams`.
    py::handle testbed_file, clean_files, clean_devices, loglevel, logdir, no_logdir, orchestrator, debug, no_mail,
        commandline, device_image_deprecated, os_image_deprecated, clean_separator, device_image, os_image, group_image,
        platform_image, legacy, parser, no_upload, runinfo_dir, archive_dir, no_archive_subdir;
};

// Holds a reference to a `core::Name`. The names passed in are namespace-scope constants, so the
// reference outlives each `store` call.
struct Setting {
    const core::Name& name;
    py::handle value;
};

// Sets the attributes in list order. If a setattr raises, the ones before it stay set and the rest
// are skipped.
void store(py::handle self, std::initializer_list<Setting> settings) {
    for (const Setting& setting : settings) core::setattr(self, setting.name, setting.value);
}

// Separates words with single spaces and adds no trailing space: {"a","b","c"} gives "a b c", and
// an empty vector gives "".
std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i) text += (i ? " " : "") + words[i];
    return text;
}

// Gives every attribute of the run driver a value before anything that can fail runs. Keyword
// values are stored as given, and the state filled in later (testbed, bring-up, reporter, result
// id, temporary log directory, watchpane) starts as None or False. The failure guard and later
// steps can therefore read these attributes without checking that they exist.
void presets(const Scope& g, py::handle self, const Arguments& a) {
    store(self, {{kTestbedFile, a.testbed_file},
                 {kCleanFiles, a.clean_files},
                 {kCleanDevices, a.clean_devices},
                 {kDeviceImageDeprecated, a.device_image_deprecated},
                 {kOsImageDeprecated, a.os_image_deprecated},
                 {kCleanSeparator, a.clean_separator},
                 {kDeviceImage, a.device_image},
                 {kOsImage, a.os_image},
                 {kGroupImage, a.group_image},
                 {kPlatformImage, a.platform_image},
                 {kLoglevel, a.loglevel},
                 {kLogdir, a.logdir},
                 {kNoLogdir, a.no_logdir},
                 {kRuninfoDir, a.runinfo_dir},
                 {kDebug, a.debug},
                 {kNoMail, a.no_mail},
                 {kTestbed, Py_None},
                 {kOrchestrator, a.orchestrator},
                 {kBringup, Py_None},
                 {kHelpRequested, Py_False},
                 {kReporter, Py_None}});
    // The recorded command line is `masked_argv`'s words joined by spaces, so it is a single text
    // rather than a list.
    core::setattr(self, kCli, core::os_text(joined(masked_argv(g))));
    core::setattr(self, kSubmitter, core::login_name());
    core::setattr(self, kUser, core::login_name());
    store(self, {{kResultId, Py_None}, {kTmplogdir, Py_None}});
    // The runtime environment is captured once, here, from the global `get_runtime_env` called
    // with no arguments.
    core::setattr(self, kRuntimeEnv, core::call(g(kGetRuntimeEnv)));
    store(self, {{kWatchpane, Py_False},
                 {kWatchpaneHost, Py_None},
                 {kWatchpanePort, Py_None},
                 {kWatchpaneCallbackUrl, Py_None},
                 {kWatchpaneCallbackToken, Py_None},
                 {kArchiveDir, a.archive_dir},
                 {kNoArchiveSubdir, a.no_archive_subdir},
                 {kNoUpload, a.no_upload},
                 {kImageSets, Py_None},
                 {kTaskDetails, Py_None},
                 {kTaskSummary, Py_None}});
}

// A parser handed in becomes the local parser as it is, and only the main parser is configured
// from it. Otherwise the local parser is built first, then the main parser, and
// `_update_local_help` runs only in that branch.
void build_parsers(py::handle self, const Arguments& a) {
    if (core::truthy(a.parser)) {
        core::setattr(self, kLocalParser, a.parser);
        core::setattr(self, kParser, core::call_method(self, kConfigureParser, a.commandline, a.legacy));
        return;
    }
    core::setattr(self, kLocalParser, core::call_method(self, kConfigureLocalParser, a.commandline, a.legacy));
    core::setattr(self, kParser, core::call_method(self, kConfigureParser, a.commandline, a.legacy));
    core::call_method(self, kUpdateLocalHelp);
}

// Parses the command line with the local parser and copies every parsed option onto `self`. This
// overwrites the matching keyword values that `presets` stored, so an option given on the command
// line wins.
void merge_local_options(const Scope& g, py::handle self) {
    py::object parse_cli_args = g(kParseCliArgs);
    py::object cliargs = core::call(parse_cli_args, core::getattr(self, kLocalParser));
    core::setattr(self, kLocalCliargs, cliargs);
    py::object devices = core::call_method(cliargs, kGet, kCleanDevices);
    // A non-empty device list is turned into one space-separated text before `get_image_sets` sees
    // it and before it is copied onto `self`: ['r1', 'r2'] becomes "r1 r2".
    if (core::truthy(devices)) cliargs[py::handle(kCleanDevices)] = core::join(py::str(" "), devices);
    py::object get_image_sets = g(kGetImageSets);
    core::setattr(self, kImageSets, core::call(get_image_sets, cliargs));
    for (py::handle item : core::call_method(cliargs, kItems)) {
        auto [name, value] = core::unpack<2>(item);
        py::setattr(self, name, value);
    }
}

// A `debug` that is already true is kept. Otherwise only an exact "-pdb" word in `sys.argv` turns
// it on; "--pdb" or "-pdb=1" do not match, and words that are not strings are skipped.
void debug_by_pdb(const Scope& g, py::handle self) {
    if (core::truthy(core::getattr(self, kDebug))) return;
    for (py::handle word : core::getattr(g(kSys), kArgv)) {
        if (py::isinstance<py::str>(word) && py::str("-pdb").equal(word)) {
            core::setattr(self, kDebug, Py_True);
            return;
        }
    }
}

// The temporary log directory goes away with a constructor that fails.
template <typename F>
void removing_tmplogdir_on_failure(py::handle self, F step) {
    // The guard calls `cleanup` only when a temporary log directory was recorded. A missing
    // attribute is read as None, so it counts as no directory.
    auto removing = core::on_scope_exit([&] {
        if (core::truthy(core::getattr_or(self, kTmplogdir, py::none()))) core::call_method(self, kCleanup);
    });
    // If `step` throws, `dismiss` is never reached and the guard runs `cleanup` as the exception
    // leaves. On success the guard is dismissed and the directory stays for the run.
    removing.run(step);
    removing.dismiss();
}

}  // namespace

void add_construction(const Scope& g, py::dict& ns) {
    // The `loglevel` default is `logging.INFO`, read from the module scope when the class is
    // built.
    std::map<std::string, py::object> defaults{{"loglevel", g("logging").attr("INFO")}};
    ns["__doc__"] = kClassDoc;
    ns["__init__"] = core::method(
        {g.name(), "TidyrigMain.__init__", kParams, kDoc, defaults},
        [g](py::handle self, py::handle testbed_file, py::handle clean_files, py::handle clean_devices,
            py::handle loglevel, py::handle logdir, py::handle no_logdir, py::handle orchestrator, py::handle debug,
            py::handle no_mail, py::handle commandline, py::handle device_image_deprecated,
            py::handle os_image_deprecated, py::handle clean_separator, py::handle device_image, py::handle os_image,
            py::handle group_image, py::handle platform_image, py::handle legacy, py::handle parser,
            py::handle no_upload, py::handle runinfo_dir, py::handle archive_dir, py::handle no_archive_subdir) {
            const Arguments a{testbed_file,
                              clean_files,
                              clean_devices,
                              loglevel,
                              logdir,
                              no_logdir,
                              orchestrator,
                              debug,
                              no_mail,
                              commandline,
                              device_image_deprecated,
                              os_image_deprecated,
                              clean_separator,
                              device_image,
                              os_image,
                              group_image,
                              platform_image,
                              legacy,
                              parser,
                              no_upload,
                              runinfo_dir,
                              archive_dir,
                              no_archive_subdir};
            // `presets` runs first so that masking the log, building the parsers and the guard all
            // find every attribute already set.
            presets(g, self, a);
            // Lines logged before the logging set-up (an early failure)
            // are masked too; the set-up masks again with the parsed tokens.
            mask_secrets_in_log(g, self, false);
            // Runs before the guard, so a failure here does not call `cleanup`.
            build_parsers(self, a);
            removing_tmplogdir_on_failure(self, [&] {
                // Options are merged first: `debug_by_pdb` sees a parsed debug value, and the
                // folder and logging steps see the command line's settings.
                merge_local_options(g, self);
                debug_by_pdb(g, self);
                fix_run_folders(g, self);
                name_runinfo_dir(g, self);
                core::call_method(self, kConfigureLogging);
                // Loads the testbed and clean files last, once logging is configured, with
                // `commandline` reduced to a plain truth value.
                load_testbed_and_clean_config(g, self, core::truthy(commandline));
            });
            // Returns None, as any `__init__` must.
            return none();
        });
}

}  // namespace tidyrig::tidyrig_main
