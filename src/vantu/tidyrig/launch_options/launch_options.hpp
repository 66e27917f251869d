// The orchestrator worker's own command-line options.
#pragma once

#include "tidyrig/core.hpp"

namespace tidyrig::launch_options {
namespace py = pybind11;
using core::Scope;

// populate_base_bringup_parser(parser)
py::object make_populate_base_bringup_parser(const Scope& g);

}  // namespace tidyrig::launch_options
