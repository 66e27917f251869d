// populate_base_bringup_parser: the orchestrator worker's options.
#include "launch_options.hpp"

namespace tidyrig::launch_options {
namespace {

const char* const kDoc = "Adds the orchestrator worker's options to `parser` (changed in place).";

const char* const kLogLevelHelp = "Logging level for the bringup module.";
const char* const kLogicalTestbedHelp =
    "User-specified testbed configuration that may contain actual static device configuration and "
    "logical device constraints.  Logical devices are placeholders for actual devices.  ";
const char* const kOutputFileHelp =
    "The name of the synthesized Vantu testbed YAML file that is created after a topology has been launched.";
const char* const kTopologyNameHelp = "Optional topology name.";

using core::Name;

const Name kAddArgument{"add_argument"};
const Name kAddArgumentGroup{"add_argument_group"};
const Name kArgparse{"argparse"};
const Name kAst{"ast"};
const Name kForceLowerStr{"force_lower_str"};
const Name kHelpSuppressTidyrig{"help_suppress_tidyrig"};
const Name kLiteralEval{"literal_eval"};
const Name kStr{"str"};
const Name kSuppress{"SUPPRESS"};

const core::Keywords kActionHelp{"action", "help"};
const core::Keywords kActionConstHelp{"action", "const", "help"};
const core::Keywords kActionMetavarHelp{"action", "metavar", "help"};
const core::Keywords kActionTypeHelp{"action", "type", "help"};
const core::Keywords kActionTypeMetavarHelp{"action", "type", "metavar", "help"};
const core::Keywords kTypeChoicesHelp{"type", "choices", "help"};

py::object group(py::handle parser, const char* title) {
    return core::call_method(parser, kAddArgumentGroup, py::str(title));
}

}  // namespace

py::object make_populate_base_bringup_parser(const Scope& g) {
    return core::function({g.name(), "populate_base_bringup_parser", "parser", kDoc}, [g](py::handle parser) {
        // Everything is looked up now, so a replaced name takes effect.
        const py::object hidden = core::getattr(g(kArgparse), kSuppress);
        const py::str store("store");
        const py::str file("FILE");

        core::call_method(parser, kAddArgument, kActionHelp, py::str("-help"), py::str("store_true"), hidden);

        py::object logging = group(parser, "Bringup Logging options");
        py::object level_help = core::call(g(kHelpSuppressTidyrig), py::str(kLogLevelHelp));
        core::call_method(logging, kAddArgument, kTypeChoicesHelp, py::str("-bringup_log_level"), g(kForceLowerStr),
                          core::log_level_names(), level_help);

        py::object integration = group(parser, "Bringup Vantu Integration options");
        core::call_method(integration, kAddArgument, kActionTypeMetavarHelp, py::str("-testbed_file"), store, g(kStr),
                          file, hidden);
        core::call_method(integration, kAddArgument, kActionTypeMetavarHelp, py::str("-logical_testbed_file"), store,
                          g(kStr), file, py::str(kLogicalTestbedHelp));
        core::call_method(integration, kAddArgument, kActionMetavarHelp, py::str("-tb_yaml_output_file_name"), store,
                          file, py::str(kOutputFileHelp));
        py::object name_help = core::call(g(kHelpSuppressTidyrig), py::str(kTopologyNameHelp));
        core::call_method(integration, kAddArgument, kActionHelp, py::str("-topology_name"), store, name_help);

        core::call_method(parser, kAddArgument, kActionConstHelp, py::str("-skip_teardown"), py::str("store_const"),
                          py::bool_(true), hidden);

        py::object unit_test = group(parser, "Bringup Vantu Unit Test Enablement options");
        // A literal, never arbitrary code: "True", "False", "0".
        core::call_method(unit_test, kAddArgument, kActionTypeHelp, py::str("-interactive"), store,
                          core::getattr(g(kAst), kLiteralEval), hidden);
        return core::none();
    });
}

}  // namespace tidyrig::launch_options
