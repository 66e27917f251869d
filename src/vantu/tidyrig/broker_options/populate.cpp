// populate_topology_broker_parser: the bring-up proxy's hidden options.
#include "broker_options.hpp"

namespace tidyrig::broker_options {
namespace {

const char* const kDoc = "Adds the bring-up proxy's options to `parser` (changed in place).";

using core::Name;

const Name kAddArgument{"add_argument"};
const Name kAddArgumentGroup{"add_argument_group"};
const Name kArgparse{"argparse"};
const Name kForceLowerStr{"force_lower_str"};
const Name kStr{"str"};
const Name kSuppress{"SUPPRESS"};

const core::Keywords kActionTypeHelp{"action", "type", "help"};
const core::Keywords kDestNargsMetavarHelp{"dest", "nargs", "metavar", "help"};
const core::Keywords kTypeChoicesHelp{"type", "choices", "help"};

}  // namespace

py::object make_populate_topology_broker_parser(const Scope& g) {
    return core::function({g.name(), "populate_topology_broker_parser", "parser", kDoc}, [g](py::handle parser) {
        // Every row is hidden: the main table and the worker set show these.
        const py::object hidden = core::getattr(g(kArgparse), kSuppress);

        py::object clean = core::call_method(parser, kAddArgumentGroup, py::str("Clean"));
        core::call_method(clean, kAddArgument, kDestNargsMetavarHelp, py::str("-clean_file"), py::str("clean_files"),
                          py::str("+"), py::str("FILE"), hidden);

        core::call_method(parser, kAddArgument, kTypeChoicesHelp, py::str("-bringup_log_level"), g(kForceLowerStr),
                          core::log_level_names(), hidden);

        py::object selection = core::call_method(parser, kAddArgumentGroup, py::str("Bringup Orchestrator selection"));
        core::call_method(selection, kAddArgument, kActionTypeHelp, py::str("-orchestrator"), py::str("store"), g(kStr),
                          hidden);
        return core::none();
    });
}

}  // namespace tidyrig::broker_options
