// The run's two access tokens: found once, on the command line and in the run
// driver, and masked alike in everything the run writes (the command-line
// record, `cli`, the environment record, reports, mails, log lines, zips).
#pragma once

#include <string>
#include <vector>

#include "tidyrig/core.hpp"

namespace tidyrig::tidyrig_main {
namespace py = pybind11;

// The process argument vector with the token values masked.
std::vector<std::string> masked_argv(const core::Scope& g);

// The token values of the command line and of the driver `self`'s token
// members (null or none: the command line only, as before a driver exists),
// in every form a text may show them; for the core's maskers.
core::SecretValues run_tokens(const core::Scope& g, py::handle self);

}  // namespace tidyrig::tidyrig_main
