// populate_topology_broker_parser: the bring-up proxy's hidden options.
#include "shared/makers.hpp"

namespace tidyrig::broker_options {
namespace {

const char* const kDoc = "Adds the bring-up proxy's options to `parser` (changed in place).";

const core::Name kStr{"str"};

const core::Keywords kActionTypeHelp{"action", "type", "help"};
const core::Keywords kDestNargsMetavarHelp{"dest", "nargs", "metavar", "help"};

}  // namespace

py::object make_populate_topology_broker_parser(const Scope& g) {
    // Builds the Python function under the module's name, closing over the scope; each call adds
    // the options to the given parser and returns None.
    return core::function({g.name(), "populate_topology_broker_parser", "parser", kDoc}, [g](py::handle parser) {
        // Every row is hidden: the main table and the worker set show these.
        const py::object hidden = core::hidden_help(g);

        py::object clean = core::add_group(parser, "Clean");
        // With nargs "+", -clean_file takes one or more FILE values, kept as one list under
        // clean_files.
        core::add_option(clean, kDestNargsMetavarHelp, "-clean_file", py::str("clean_files"), py::str("+"),
                         py::str("FILE"), hidden);

        // The log level row goes on the parser itself, not in a group.
        core::add_log_level_option(g, parser, hidden);

        py::object selection = core::add_group(parser, "Bringup Orchestrator selection");
        // The value is converted by the scope's `str`, read at each call.
        core::add_option(selection, kActionTypeHelp, "-orchestrator", py::str("store"), g(kStr), hidden);
        return core::none();
    });
}

}  // namespace tidyrig::broker_options
