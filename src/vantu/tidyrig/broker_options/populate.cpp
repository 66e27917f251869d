// populate_topology_broker_parser: the bring-up proxy's hidden options.
#include "broker_options.hpp"

namespace tidyrig::broker_options {
namespace {
using namespace pybind11::literals;

const char* const kDoc = "Adds the bring-up proxy's options to `parser` (changed in place).";

}  // namespace

py::object make_populate_topology_broker_parser(const Scope& g) {
    return core::function({g.name(), "populate_topology_broker_parser", "parser", kDoc}, [g](py::object parser) {
        // Every row is hidden: the main table and the worker set show these.
        const py::object hidden = g("argparse").attr("SUPPRESS");

        py::object clean = parser.attr("add_argument_group")("Clean");
        clean.attr("add_argument")("-clean_file", "dest"_a = "clean_files", "nargs"_a = "+", "metavar"_a = "FILE",
                                   "help"_a = hidden);

        parser.attr("add_argument")("-bringup_log_level", "type"_a = g("force_lower_str"),
                                    "choices"_a = core::log_level_names(), "help"_a = hidden);

        py::object selection = parser.attr("add_argument_group")("Bringup Orchestrator selection");
        selection.attr("add_argument")("-orchestrator", "action"_a = "store", "type"_a = g("str"), "help"_a = hidden);
        return py::object(py::none());
    });
}

}  // namespace tidyrig::broker_options
