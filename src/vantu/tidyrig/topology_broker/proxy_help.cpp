// The proxy's own option set as pieces of the merged help, and its log level.
#include "topology_broker.hpp"

namespace tidyrig::topology_broker {

void add_help_members(const Scope& g, py::dict& ns) {
    const std::string mod = g.name();
    ns["update_help"] =
        core::method({mod, "BringUp.update_help", "self", "Adds the proxy's own options to its usage and help pieces."},
                     [](py::handle self) { self.attr("_update_help")(self.attr("cli_parser")); });
    ns["_update_help"] = core::method(
        {mod, "BringUp._update_help", "self, parser",
         "Appends the parser's usage pieces and help text, then suppresses its usage line."},
        [g](py::handle self, py::handle parser) {
            py::str usage(parser.attr("format_usage")());
            const auto at = usage.attr("find")("[").cast<Py_ssize_t>();
            if (at >= 0) {
                py::object entries = self.attr("manager_cli_usage_details");
                entries.attr("append")("\n");
                entries.attr("append")(py::str(" ") * py::int_(at));
                entries.attr("append")(core::slice(usage, at, PyUnicode_GetLength(usage.ptr())).attr("rstrip")());
            }
            parser.attr("usage") = g("argparse").attr("SUPPRESS");
            py::object help = parser.attr("format_help")();
            if (core::truthy(help)) self.attr("manager_cli_help_details").attr("append")(help);
        });
    ns["_set_log_level"] = core::method(
        {mod, "BringUp._set_log_level", "self, level", "Sets the level of this module's logger, and nothing else."},
        [g](py::handle, py::handle level) { g("logger").attr("setLevel")(level); });
}

}  // namespace tidyrig::topology_broker
