// The clean-file markup processor: the pieces the module's load puts together.
#pragma once

#include "tidyrig/core.hpp"

namespace tidyrig::markup {
namespace py = pybind11;
using core::Scope;

// TidyrigMarkupProcessor, a subclass of the framework's TestbedMarkupProcessor.
py::object make_processor(const Scope& g);

}  // namespace tidyrig::markup
