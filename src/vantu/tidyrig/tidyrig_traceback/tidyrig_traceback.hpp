// The traceback filter: the pieces the module's load puts together.
#pragma once

#include <string>

#include "tidyrig/core.hpp"

namespace tidyrig::tidyrig_traceback {
namespace py = pybind11;
using core::Scope;

// format_exception, documented with `doc`.
py::object make_format_exception(const Scope& g, const std::string& doc);

}  // namespace tidyrig::tidyrig_traceback
