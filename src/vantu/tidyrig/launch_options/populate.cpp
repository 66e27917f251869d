// populate_base_bringup_parser: the orchestrator worker's options.
#include "shared/makers.hpp"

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

const Name kAst{"ast"};
const Name kHelpSuppressTidyrig{"help_suppress_tidyrig"};
const Name kLiteralEval{"literal_eval"};
const Name kStr{"str"};

const core::Keywords kActionHelp{"action", "help"};
const core::Keywords kActionConstHelp{"action", "const", "help"};
const core::Keywords kActionMetavarHelp{"action", "metavar", "help"};
const core::Keywords kActionTypeHelp{"action", "type", "help"};
const core::Keywords kActionTypeMetavarHelp{"action", "type", "metavar", "help"};

}  // namespace

py::object make_populate_base_bringup_parser(const Scope& g) {
    // Each call adds the rows below to `parser` in this order, with the hidden help built anew,
    // and returns None.
    return core::function({g.name(), "populate_base_bringup_parser", "parser", kDoc}, [g](py::handle parser) {
        // Everything is looked up now, so a replaced name takes effect.
        const py::object hidden = core::hidden_help(g);
        // The store action and the FILE metavar are shared by several rows below.
        const py::str store("store");
        const py::str file("FILE");

        // A flag that stores True when present; its help stays hidden.
        core::add_option(parser, kActionHelp, "-help", py::str("store_true"), hidden);

        py::object logging = core::add_group(parser, "Bringup Logging options");
        // The log level's help is the module's text passed through `help_suppress_tidyrig`, not
        // the hidden help.
        core::add_log_level_option(g, logging, core::call(g(kHelpSuppressTidyrig), py::str(kLogLevelHelp)));

        py::object integration = core::add_group(parser, "Bringup Vantu Integration options");
        core::add_option(integration, kActionTypeMetavarHelp, "-testbed_file", store, g(kStr), file, hidden);
        // This row and the next show their help text as given, unlike -testbed_file.
        core::add_option(integration, kActionTypeMetavarHelp, "-logical_testbed_file", store, g(kStr), file,
                         py::str(kLogicalTestbedHelp));
        // No type is given here, so argparse keeps the file name as the string typed.
        core::add_option(integration, kActionMetavarHelp, "-tb_yaml_output_file_name", store, file,
                         py::str(kOutputFileHelp));
        // Its help goes through `help_suppress_tidyrig`, as the log level's does.
        core::add_option(integration, kActionHelp, "-topology_name", store,
                         core::call(g(kHelpSuppressTidyrig), py::str(kTopologyNameHelp)));

        // With store_const the flag stores True when given; argparse leaves None when it is
        // absent.
        core::add_option(parser, kActionConstHelp, "-skip_teardown", py::str("store_const"), py::bool_(true), hidden);

        py::object unit_test = core::add_group(parser, "Bringup Vantu Unit Test Enablement options");
        // A literal, never arbitrary code: "True", "False", "0".
        core::add_option(unit_test, kActionTypeHelp, "-interactive", store, core::getattr(g(kAst), kLiteralEval),
                         hidden);
        return core::none();
    });
}

}  // namespace tidyrig::launch_options
