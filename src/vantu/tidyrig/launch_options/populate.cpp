// populate_base_bringup_parser: the orchestrator worker's options.
#include "launch_options.hpp"

namespace tidyrig::launch_options {
namespace {
using namespace pybind11::literals;

const char* const kDoc = "Adds the orchestrator worker's options to `parser` (changed in place).";

const char* const kLogLevelHelp = "Logging level for the bringup module.";
const char* const kLogicalTestbedHelp =
    "User-specified testbed configuration that may contain actual static device configuration and "
    "logical device constraints.  Logical devices are placeholders for actual devices.  ";
const char* const kOutputFileHelp =
    "The name of the synthesized Vantu testbed YAML file that is created after a topology has been launched.";
const char* const kTopologyNameHelp = "Optional topology name.";

}  // namespace

py::object make_populate_base_bringup_parser(const Scope& g) {
    return core::function({g.name(), "populate_base_bringup_parser", "parser", kDoc}, [g](py::object parser) {
        // Everything is looked up now, so a replaced name takes effect.
        const py::object hidden = g("argparse").attr("SUPPRESS");

        parser.attr("add_argument")("-help", "action"_a = "store_true", "help"_a = hidden);

        py::object logging = parser.attr("add_argument_group")("Bringup Logging options");
        py::object level_help = g("help_suppress_tidyrig")(kLogLevelHelp);
        logging.attr("add_argument")("-bringup_log_level", "type"_a = g("force_lower_str"),
                                     "choices"_a = core::log_level_names(), "help"_a = level_help);

        py::object integration = parser.attr("add_argument_group")("Bringup Vantu Integration options");
        integration.attr("add_argument")("-testbed_file", "action"_a = "store", "type"_a = g("str"),
                                         "metavar"_a = "FILE", "help"_a = hidden);
        integration.attr("add_argument")("-logical_testbed_file", "action"_a = "store", "type"_a = g("str"),
                                         "metavar"_a = "FILE", "help"_a = kLogicalTestbedHelp);
        integration.attr("add_argument")("-tb_yaml_output_file_name", "action"_a = "store", "metavar"_a = "FILE",
                                         "help"_a = kOutputFileHelp);
        py::object name_help = g("help_suppress_tidyrig")(kTopologyNameHelp);
        integration.attr("add_argument")("-topology_name", "action"_a = "store", "help"_a = name_help);

        parser.attr("add_argument")("-skip_teardown", "action"_a = "store_const", "const"_a = true, "help"_a = hidden);

        py::object unit_test = parser.attr("add_argument_group")("Bringup Vantu Unit Test Enablement options");
        // A literal, never arbitrary code: "True", "False", "0".
        unit_test.attr("add_argument")("-interactive", "action"_a = "store", "type"_a = g("ast").attr("literal_eval"),
                                       "help"_a = hidden);
        return py::object(py::none());
    });
}

}  // namespace tidyrig::launch_options
