// The tool's option table, registered in one option form (legacy single-dash
// or current double-dash), and the option action that joins token words.
#include <optional>

#include "secrets/tokens.hpp"
#include "tidyrig_main.hpp"

namespace tidyrig::tidyrig_main {
namespace {

// Docstring of add_parser_arguments.
const char* const kDoc =
    "Registers the tool's options on `parser`, in argument groups.\n"
    "\n"
    "`commandline` adds the testbed, clean and directory options; `legacy`\n"
    "selects the single-dash option forms (\"-clean_file\") over the double-dash\n"
    "ones (\"--clean-file\").\n";

// These are argparse.add_argument keyword names, used as keys of the keyword dict add_row builds.
const core::Name kDest{"dest"};
const core::Name kAction{"action"};
const core::Name kNargs{"nargs"};
const core::Name kType{"type"};
const core::Name kMetavar{"metavar"};
const core::Name kDefault{"default"};
const core::Name kHelp{"help"};
const core::Name kArgparseAction{"Action"};
// The module global that set_constants binds. The runinfo and archive defaults are joined onto it.
const core::Name kDefaultDirLog{"DEFAULT_DIR_LOG"};

// store adds no action keyword, so argparse's default "store" applies. store_explicit passes
// "store" by name. flag becomes store_true, append becomes append, and join passes the
// JoinNargsAction class.
enum class Action { store, store_explicit, flag, append, join };
// unset passes no default keyword, so argparse uses None, or False for store_true. none passes
// None. value passes default_value, except that flags always get False.
enum class Default { unset, none, value };

struct Row {
    const char* legacy;
    // With no dest, argparse derives one: "-clean_devices" and "--clean-devices" both give
    // clean_devices.
    const char* dest;  // nullptr: derived from the option string
    Action action;
    const char* nargs;  // nullptr: one value (or none for flags)
    // When set, add_row passes type=str, so argparse applies str to each value.
    bool text;          // converts its values to text
    const char* metavar;
    Default default_kind;
    // For flags the text "false" is never read; add_row passes Python False instead.
    const char* default_value;  // for Default::value; "false" for flags
    // A null help hides the option through argparse.SUPPRESS.
    const char* help;           // nullptr: hidden
};

const char* const kCleanDevicesHelp =
    "Specify list of devices to clean, separated by spaces.  To clean groups of devices sequentially, specify as "
    "\"[[dev1, dev2], dev3]\".";

// clang-format off
const Row kTestbedRows[] = {
    {"-testbed_file", "testbed_file", Action::store, nullptr, true, "FILE", Default::unset, nullptr, "Testbed YAML file."},
};
// The appending rows take one or more words per use. For example, "-clean_device_image a:/x b:/y
// -clean_device_image c:/z" stores [["a:/x", "b:/y"], ["c:/z"]]. The rows with an empty metavar
// and no help stay hidden.
const Row kCleanRows[] = {
    {"-clean_file", "clean_files", Action::store, "+", false, "FILE", Default::unset, nullptr,
     "YAML File containing clean/bringup\nconfiguration details. Multiple files can be specified by separating with spaces"},
    {"-clean_devices", nullptr, Action::store, "*", true, "DEVICE", Default::unset, nullptr, kCleanDevicesHelp},
    {"-clean_image", "device_image_deprecated", Action::append, "+", true, "", Default::none, nullptr, nullptr},
    {"-clean_platform", "os_image_deprecated", Action::append, "+", true, "", Default::none, nullptr, nullptr},
    {"-clean_separator", "clean_separator", Action::store, nullptr, true, "", Default::value, ":", nullptr},
    {"-clean_device_image", "device_image", Action::append, "+", true, "", Default::none, nullptr,
     "list of clean images per device in format device:/path/to/image.bin"},
    {"-clean_os_image", "os_image", Action::append, "+", true, "", Default::none, nullptr,
     "list of clean images per OS in format os:/path/to/image.bin"},
    {"-clean_group_image", "group_image", Action::append, "+", true, "", Default::none, nullptr,
     "list of clean images per group in format group:/path/to/image.bin"},
    {"-clean_platform_image", "platform_image", Action::append, "+", true, "", Default::none, nullptr,
     "list of clean images per platform in format platform:/path/to/image.bin"},
    {"-clean_image_json", "image_set", Action::append, "+", true, "", Default::none, nullptr,
     "dictionary of clean images in JSON string"},
};
// loglevel has no default, so an absent option leaves None, which set_levels passes to setLevel
// unchanged.
const Row kLoggingRows[] = {
    {"-loglevel", nullptr, Action::store, nullptr, true, nullptr, Default::unset, nullptr,
     "tidyrig logging level. eg: -loglevel='INFO'"},
    {"-no_logdir", nullptr, Action::flag, nullptr, false, nullptr, Default::value, "false", nullptr},
    {"-no_upload", nullptr, Action::flag, nullptr, false, nullptr, Default::value, "false", "Disable uploading log to Arkive."},
};
const Row kNotificationRows[] = {
    {"-no_mail", nullptr, Action::flag, nullptr, false, nullptr, Default::value, "false", "Disable sending email on abort."},
};
// Default::none makes an absent -debug read as None rather than False.
const Row kDebuggingRows[] = {
    {"-debug", nullptr, Action::flag, nullptr, false, nullptr, Default::none, nullptr,
     "Run tidyrig in debugging mode\n(synchronous clean, pdb on error)"},
};
// All of these options are hidden. The postback token uses join, so "-result_postback_token ab cd"
// stores "ab cd".
const Row kResultraRows[] = {
    {"-submitter", nullptr, Action::store, nullptr, true, nullptr, Default::unset, nullptr, nullptr},
    {"-related_id", nullptr, Action::store, nullptr, true, nullptr, Default::unset, nullptr, nullptr},
    {"-result_id", nullptr, Action::store, nullptr, true, nullptr, Default::unset, nullptr, nullptr},
    {"-result_postback_url", nullptr, Action::store, nullptr, true, nullptr, Default::unset, nullptr, nullptr},
    {"-result_postback_token", nullptr, Action::join, "+", true, nullptr, Default::unset, nullptr, nullptr},
};
// -watchpane has no default keyword, so argparse's store_true default of False applies. The port
// default is the empty string.
const Row kWatchpaneRows[] = {
    {"-watchpane", nullptr, Action::flag, nullptr, false, nullptr, Default::unset, nullptr,
     "Starts a watchpane server in a separate process"},
    {"-watchpane_host", "watchpane_host", Action::store, nullptr, true, "HOST", Default::value, "localhost",
     "Specify host for watchpane server. Default is localhost"},
    {"-watchpane_port", "watchpane_port", Action::store, nullptr, true, "PORT", Default::value, "",
     "Specify port for watchpane server. "},
    {"-watchpane_callback_url", "watchpane_callback_url", Action::store, nullptr, true, nullptr, Default::unset, nullptr,
     "Specify resultra callback url for jenkins run."},
    {"-watchpane_callback_token", "watchpane_callback_token", Action::join, "+", true, nullptr, Default::unset, nullptr,
     "Specify resultra token for jenkins run."},
};
// clang-format on

std::string option_string(const char* legacy_form, bool legacy) {
    // The legacy form is used as given. The current form adds a leading dash and turns underscores
    // into dashes, so "-clean_file" becomes "--clean-file".
    if (legacy) return legacy_form;
    std::string current = std::string("-") + legacy_form;
    for (char& c : current)
        if (c == '_') c = '-';
    return current;
}

// Registers one row with exactly the settings it shows.
void add_row(const Scope& g, py::handle group, const Row& row, bool legacy, py::handle join_action,
             std::optional<py::object> default_override = std::nullopt, std::optional<py::object> help_override = {}) {
    // Keys are added only for the settings the row shows, so argparse keeps its own defaults for
    // the rest. core::check raises if PyDict_SetItem fails.
    py::dict kw;
    const auto set = [&kw](const core::Name& name, py::handle value) {
        core::check(PyDict_SetItem(kw.ptr(), name.ptr(), value.ptr()));
    };
    if (row.dest) set(kDest, py::str(row.dest));
    switch (row.action) {
        case Action::store: break;
        case Action::store_explicit: set(kAction, py::str("store")); break;
        case Action::flag: set(kAction, py::str("store_true")); break;
        case Action::append: set(kAction, py::str("append")); break;
        case Action::join: set(kAction, join_action); break;
    }
    if (row.nargs) set(kNargs, py::str(row.nargs));
    if (row.text) set(kType, reinterpret_cast<PyObject*>(&PyUnicode_Type));
    if (row.metavar) set(kMetavar, py::str(row.metavar));
    // An override default, computed at call time like the runinfo path, wins over the row's
    // default kind.
    if (default_override) {
        set(kDefault, *default_override);
    } else if (row.default_kind == Default::none) {
        set(kDefault, Py_None);
    } else if (row.default_kind == Default::value) {
        if (row.action == Action::flag)
            set(kDefault, Py_False);
        else
            set(kDefault, py::str(row.default_value));
    }
    // An override help, such as SUPPRESS for the orchestrator under bringup, replaces the row's
    // own help.
    if (help_override)
        set(kHelp, *help_override);
    else
        set(kHelp, row.help ? py::object(py::str(row.help)) : core::getattr(g(kArgparse), kSuppress));
    py::object add_argument = core::getattr(group, kAddArgument);
    // Only one option string is registered, so the legacy and current forms are never accepted
    // together.
    const py::tuple option = py::make_tuple(py::str(option_string(row.legacy, legacy)));
    core::checked(PyObject_Call(add_argument.ptr(), option.ptr(), kw.ptr()));
}

// The array is taken by reference so N is deduced and the range-for loop visits every row.
template <std::size_t N>
void add_rows(const Scope& g, py::handle group, const Row (&rows)[N], bool legacy, py::handle join_action) {
    for (const Row& row : rows) add_row(g, group, row, legacy, join_action);
}

// JoinNargsAction: the option's words stored as one text.
py::object make_join_nargs_action(const Scope& g) {
    // A new JoinNargsAction class is made on each add_parser_arguments call and shared by that
    // call's join rows.
    py::dict ns;
    ns["__doc__"] = "Stores the option's values as one text, joined by single blanks.";
    ns["__call__"] =
        core::method({g.name(), "JoinNargsAction.__call__", "self, parser, namespace, values, option_string=None"},
                     [](py::handle self, py::handle, py::handle target, py::handle values, py::handle) {
                         // self.dest comes from the dest keyword argparse passes to the action.
                         // For example, values ["ab", "cd"] are stored as "ab cd".
                         py::setattr(target, core::getattr(self, kDest), core::join(py::str(" "), values));
                         return none();
                     });
    // Subclasses argparse.Action, whose constructor handles the keywords add_row passes.
    return core::make_class(g.name(), "JoinNargsAction", py::make_tuple(core::getattr(g(kArgparse), kArgparseAction)),
                            ns);
}

// Writes the masked command line to the log as a Python-style list: ["tidyrig", "-testbed_file",
// "tb.yaml"] gives "['tidyrig', '-testbed_file', 'tb.yaml']".
void log_command_line(const Scope& g) {
    std::string listed = "[";
    bool first = true;
    for (const std::string& word : masked_argv(g)) {
        if (!first) listed += ", ";
        listed += "'" + word + "'";
        first = false;
    }
    listed += "]";
    // %S inserts the text through str().
    core::call_method(g(kLogger), kInfo, core::format("Command line : %S", core::os_text(listed).ptr()));
}

// Tests whether sys.argv[0] ends in "bringup". "/usr/bin/bringup" matches, but "bringup.py" does
// not.
bool ends_in_bringup(const Scope& g) {
    const std::string command = core::os_bytes(py::str(core::getattr(g(kSys), kArgv)[py::int_(0)]));
    const std::string suffix = "bringup";
    return command.size() >= suffix.size() &&
           command.compare(command.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

py::object make_add_parser_arguments(const Scope& g) {
    return core::function(
        {g.name(), "add_parser_arguments", "parser, commandline, legacy", kDoc},
        [g](py::handle parser, py::handle commandline_, py::handle legacy_) {
            const bool commandline = core::truthy(commandline_);
            const bool legacy = core::truthy(legacy_);
            // Registration order below sets the order of groups and options in the help output.
            py::object join_action = make_join_nargs_action(g);
            const auto new_group = [&parser](const char* title) {
                return core::call_method(parser, kAddArgumentGroup, py::str(title));
            };
            if (commandline) {
                // The command line is logged only when both commandline and legacy are true.
                if (legacy) log_command_line(g);
                add_rows(g, new_group("Testbed"), kTestbedRows, legacy, join_action);
                add_rows(g, new_group("Clean"), kCleanRows, legacy, join_action);
            }
            // The Logging group is kept in a variable so the commandline-only directory rows land
            // in it after -no_upload.
            py::object logging_group = new_group("Logging");
            add_rows(g, logging_group, kLoggingRows, legacy, join_action);
            if (commandline) {
                py::object path = core::getattr(g(kOs), kPath);
                // Both defaults are built on each call. For example, a DEFAULT_DIR_LOG of
                // "/x/logs" gives "/x/logs/archive" and "/x/logs/runinfo".
                py::object archive = core::call_method(path, kJoin, g(kDefaultDirLog), py::str("archive"));
                py::object runinfo = core::call_method(path, kJoin, g(kDefaultDirLog), py::str("runinfo"));
                const Row runinfo_row{"-runinfo_dir", "runinfo_dir", Action::store,
                                      nullptr,        false,         "DIR",
                                      Default::unset, nullptr,       "specify alternate runinfo directory"};
                const Row archive_row{"-archive_dir", "archive_dir", Action::store,
                                      nullptr,        false,         "DIR",
                                      Default::unset, nullptr,       "specify alternate archive directory"};
                const Row subdir_row{"-no_archive_subdir",
                                     "no_archive_subdir",
                                     Action::flag,
                                     nullptr,
                                     false,
                                     nullptr,
                                     Default::value,
                                     "false",
                                     "disable archive subdirectory creation"};
                // The logdir option is hidden, with no dest given and a default of None.
                const Row logdir_row{"-logdir", nullptr,       Action::store, nullptr, false,
                                     "DIR",     Default::none, nullptr,       nullptr};
                // Only the runinfo and archive rows take the computed default as an override.
                // Their rows have Default::unset.
                add_row(g, logging_group, runinfo_row, legacy, join_action, runinfo);
                add_row(g, logging_group, archive_row, legacy, join_action, archive);
                add_row(g, logging_group, subdir_row, legacy, join_action);
                add_row(g, logging_group, logdir_row, legacy, join_action);
            }
            add_rows(g, new_group("Notification options"), kNotificationRows, legacy, join_action);
            // store_explicit passes action="store" by name. The values are text, and the default
            // is None.
            const Row orchestrator_row{"-orchestrator",
                                       "orchestrator",
                                       Action::store_explicit,
                                       nullptr,
                                       true,
                                       "CLASS_NAME",
                                       Default::none,
                                       nullptr,
                                       "The specified orchestrator is imported and used to launch and tear down "
                                       "the requested topology."};
            py::object orchestrator_group = new_group("Bringup Orchestrator selection");
            // When run as bringup, the orchestrator option is still accepted, but its help is
            // suppressed.
            if (ends_in_bringup(g))
                add_row(g, orchestrator_group, orchestrator_row, legacy, join_action, std::nullopt,
                        core::getattr(g(kArgparse), kSuppress));
            else
                add_row(g, orchestrator_group, orchestrator_row, legacy, join_action);
            // These remaining groups are created last and in this order, so they appear last in
            // the help output.
            add_rows(g, new_group("Debugging"), kDebuggingRows, legacy, join_action);
            add_rows(g, new_group("Resultra Integration"), kResultraRows, legacy, join_action);
            add_rows(g, new_group("Watchpane"), kWatchpaneRows, legacy, join_action);
            return none();
        });
}

}  // namespace tidyrig::tidyrig_main
