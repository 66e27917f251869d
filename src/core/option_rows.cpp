// Rows of a command-line parser through Python's argparse calls.
#include "tidyrig/core/option_rows.hpp"

#include "tidyrig/core/values.hpp"

namespace tidyrig::core {

namespace {
const Name kAddArgumentGroup{"add_argument_group"};
const Name kArgparse{"argparse"};
const Name kSuppress{"SUPPRESS"};
const Name kForceLowerStr{"force_lower_str"};
const Keywords kTypeChoicesHelp{"type", "choices", "help"};
}  // namespace

py::object add_group(py::handle parser, const char* title) {
    return call_method(parser, kAddArgumentGroup, py::str(title));
}

py::object hidden_help(const Scope& g) { return getattr(g(kArgparse), kSuppress); }

void add_log_level_option(const Scope& g, py::handle parser, py::handle help) {
    add_option(parser, kTypeChoicesHelp, "-bringup_log_level", g(kForceLowerStr), log_level_names(), help);
}

}  // namespace tidyrig::core
