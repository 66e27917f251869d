// The bring-up proxy's own command-line options.
#pragma once

#include "tidyrig/core.hpp"

namespace tidyrig::broker_options {
namespace py = pybind11;
using core::Scope;

// populate_topology_broker_parser(parser)
py::object make_populate_topology_broker_parser(const Scope& g);

}  // namespace tidyrig::broker_options
