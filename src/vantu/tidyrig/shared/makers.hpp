// The modules that bind one thing each (an operation or a class) and make it
// in one file: the maker that file defines and the module's load calls.
#pragma once

#include "tidyrig/core.hpp"

namespace tidyrig {
namespace py = pybind11;
using core::Scope;

namespace launch_options {
// populate_base_bringup_parser(parser): the orchestrator worker's own options.
py::object make_populate_base_bringup_parser(const Scope& g);
}  // namespace launch_options

namespace broker_options {
// populate_topology_broker_parser(parser): the bring-up proxy's own options.
py::object make_populate_topology_broker_parser(const Scope& g);
}  // namespace broker_options

namespace markup {
// TidyrigMarkupProcessor, a subclass of the framework's TestbedMarkupProcessor:
// the clean-file markup processor.
py::object make_processor(const Scope& g);
}  // namespace markup

}  // namespace tidyrig
