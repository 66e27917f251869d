// The tool's option table, registered in one option form (legacy single-dash
// or current double-dash), and the option action that joins token words.
#include <optional>

#include "tidyrig_main.hpp"
#include "tokens.hpp"

namespace tidyrig::tidyrig_main {
namespace {

const char* const kDoc =
    "Registers the tool's options on `parser`, in argument groups.\n"
    "\n"
    "`commandline` adds the testbed, clean and directory options; `legacy`\n"
    "selects the single-dash option forms (\"-clean_file\") over the double-dash\n"
    "ones (\"--clean-file\").\n";

enum class Action { store, store_explicit, flag, append, join };
enum class Default { unset, none, value };

struct Row {
    const char* legacy;
    const char* dest;  // nullptr: derived from the option string
    Action action;
    const char* nargs;  // nullptr: one value (or none for flags)
    bool text;          // converts its values to text
    const char* metavar;
    Default default_kind;
    const char* default_value;  // for Default::value; "false" for flags
    const char* help;           // nullptr: hidden
};

const char* const kCleanDevicesHelp =
    "Specify list of devices to clean, separated by spaces.  To clean groups of devices sequentially, specify as "
    "\"[[dev1, dev2], dev3]\".";

// clang-format off
const Row kTestbed[] = {
    {"-testbed_file", "testbed_file", Action::store, nullptr, true, "FILE", Default::unset, nullptr, "Testbed YAML file."},
};
const Row kClean[] = {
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
const Row kLogging[] = {
    {"-loglevel", nullptr, Action::store, nullptr, true, nullptr, Default::unset, nullptr,
     "tidyrig logging level. eg: -loglevel='INFO'"},
    {"-no_logdir", nullptr, Action::flag, nullptr, false, nullptr, Default::value, "false", nullptr},
    {"-no_upload", nullptr, Action::flag, nullptr, false, nullptr, Default::value, "false", "Disable uploading log to Arkive."},
};
const Row kNotification[] = {
    {"-no_mail", nullptr, Action::flag, nullptr, false, nullptr, Default::value, "false", "Disable sending email on abort."},
};
const Row kDebugging[] = {
    {"-debug", nullptr, Action::flag, nullptr, false, nullptr, Default::none, nullptr,
     "Run tidyrig in debugging mode\n(synchronous clean, pdb on error)"},
};
const Row kResultra[] = {
    {"-submitter", nullptr, Action::store, nullptr, true, nullptr, Default::unset, nullptr, nullptr},
    {"-related_id", nullptr, Action::store, nullptr, true, nullptr, Default::unset, nullptr, nullptr},
    {"-result_id", nullptr, Action::store, nullptr, true, nullptr, Default::unset, nullptr, nullptr},
    {"-result_postback_url", nullptr, Action::store, nullptr, true, nullptr, Default::unset, nullptr, nullptr},
    {"-result_postback_token", nullptr, Action::join, "+", true, nullptr, Default::unset, nullptr, nullptr},
};
const Row kWatchpane[] = {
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
    if (legacy) return legacy_form;
    std::string current = std::string("-") + legacy_form;
    for (char& c : current)
        if (c == '_') c = '-';
    return current;
}

// Registers one row with exactly the settings it shows.
void add_row(const Scope& g, py::handle group, const Row& row, bool legacy, py::handle join_action,
             std::optional<py::object> default_override = std::nullopt, std::optional<py::object> help_override = {}) {
    py::dict kw;
    if (row.dest) kw["dest"] = row.dest;
    switch (row.action) {
        case Action::store: break;
        case Action::store_explicit: kw["action"] = "store"; break;
        case Action::flag: kw["action"] = "store_true"; break;
        case Action::append: kw["action"] = "append"; break;
        case Action::join: kw["action"] = join_action; break;
    }
    if (row.nargs) kw["nargs"] = row.nargs;
    if (row.text) kw["type"] = py::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    if (row.metavar) kw["metavar"] = row.metavar;
    if (default_override) {
        kw["default"] = *default_override;
    } else if (row.default_kind == Default::none) {
        kw["default"] = py::none();
    } else if (row.default_kind == Default::value) {
        if (row.action == Action::flag)
            kw["default"] = py::bool_(false);
        else
            kw["default"] = row.default_value;
    }
    if (help_override)
        kw["help"] = *help_override;
    else
        kw["help"] = row.help ? py::object(py::str(row.help)) : g("argparse").attr("SUPPRESS");
    group.attr("add_argument")(option_string(row.legacy, legacy), **kw);
}

template <std::size_t N>
void add_rows(const Scope& g, py::handle group, const Row (&rows)[N], bool legacy, py::handle join_action) {
    for (const Row& row : rows) add_row(g, group, row, legacy, join_action);
}

// JoinNargsAction: the option's words stored as one text.
py::object make_join_nargs_action(const Scope& g) {
    py::dict ns;
    ns["__doc__"] = "Stores the option's values as one text, joined by single blanks.";
    ns["__call__"] =
        core::method({g.name(), "JoinNargsAction.__call__", "self, parser, namespace, values, option_string=None"},
                     [](const core::Args& a) {
                         py::setattr(a["namespace"], a["self"].attr("dest"), py::str(" ").attr("join")(a["values"]));
                         return none();
                     });
    return core::make_class(g.name(), "JoinNargsAction", py::make_tuple(g("argparse").attr("Action")), ns);
}

void log_command_line(const Scope& g) {
    std::string listed = "[";
    bool first = true;
    for (const std::string& word : masked_argv(g)) {
        if (!first) listed += ", ";
        listed += "'" + word + "'";
        first = false;
    }
    listed += "]";
    g("logger").attr("info")(py::str("Command line : {}").format(listed));
}

bool ends_in_bringup(const Scope& g) {
    const std::string command = py::str(g("sys").attr("argv")[py::int_(0)]);
    const std::string suffix = "bringup";
    return command.size() >= suffix.size() &&
           command.compare(command.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

py::object make_add_parser_arguments(const Scope& g) {
    return core::function(
        {g.name(), "add_parser_arguments", "parser, commandline, legacy", kDoc}, [g](const core::Args& a) {
            py::object parser = a["parser"];
            const bool commandline = core::truthy(a["commandline"]);
            const bool legacy = core::truthy(a["legacy"]);
            py::object join_action = make_join_nargs_action(g);
            if (commandline) {
                if (legacy) log_command_line(g);
                add_rows(g, parser.attr("add_argument_group")("Testbed"), kTestbed, legacy, join_action);
                add_rows(g, parser.attr("add_argument_group")("Clean"), kClean, legacy, join_action);
            }
            py::object logging_group = parser.attr("add_argument_group")("Logging");
            add_rows(g, logging_group, kLogging, legacy, join_action);
            if (commandline) {
                py::object path = g("os").attr("path");
                py::object archive = path.attr("join")(g("DEFAULT_DIR_LOG"), "archive");
                py::object runinfo = path.attr("join")(g("DEFAULT_DIR_LOG"), "runinfo");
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
                const Row logdir_row{"-logdir", nullptr,       Action::store, nullptr, false,
                                     "DIR",     Default::none, nullptr,       nullptr};
                add_row(g, logging_group, runinfo_row, legacy, join_action, runinfo);
                add_row(g, logging_group, archive_row, legacy, join_action, archive);
                add_row(g, logging_group, subdir_row, legacy, join_action);
                add_row(g, logging_group, logdir_row, legacy, join_action);
            }
            add_rows(g, parser.attr("add_argument_group")("Notification options"), kNotification, legacy, join_action);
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
            py::object orchestrator_group = parser.attr("add_argument_group")("Bringup Orchestrator selection");
            if (ends_in_bringup(g))
                add_row(g, orchestrator_group, orchestrator_row, legacy, join_action, std::nullopt,
                        g("argparse").attr("SUPPRESS"));
            else
                add_row(g, orchestrator_group, orchestrator_row, legacy, join_action);
            add_rows(g, parser.attr("add_argument_group")("Debugging"), kDebugging, legacy, join_action);
            add_rows(g, parser.attr("add_argument_group")("Resultra Integration"), kResultra, legacy, join_action);
            add_rows(g, parser.attr("add_argument_group")("Watchpane"), kWatchpane, legacy, join_action);
            return none();
        });
}

}  // namespace tidyrig::tidyrig_main
