// Help of the orchestrator's option parsers, collected as texts for the
// bring-up proxy, which shows them in one help with its own and the tool's.
#include "orchestrator.hpp"

namespace tidyrig::bases {

void add_help_members(const Scope& g, py::dict& ns) {
    const std::string mod = g.name();
    ns["update_help"] =
        core::method({mod, "BringUpWorkerBase.update_help", "self",
                      "Collects the help of the orchestrator's option parser.\n"
                      "A plug-in with parsers of its own calls it first, then _update_help(parser) for each of them."},
                     [](const core::Args& a) {
                         py::object self = a["self"];
                         py::object parser = self.attr("base_cli_parser");
                         if (core::truthy(parser)) self.attr("_update_help")(parser);
                         return none();
                     });
    ns["_update_help"] = core::method(
        {mod, "BringUpWorkerBase._update_help", "self, parser",
         "Appends the parser's usage (indented under the first one) and its help to cli_usage_details and\n"
         "cli_help_details, and suppresses the parser's own usage line."},
        [g](const core::Args& a) {
            py::object self = a["self"], parser = a["parser"];
            py::tuple parts = parser.attr("format_usage")().attr("partition")("[");
            if (py::len(parts[1]) > 0) {
                py::object usages = self.attr("cli_usage_details");
                usages.attr("append")("\n");
                usages.attr("append")(py::str(" ") * py::int_(py::len(parts[0])));
                usages.attr("append")((parts[1] + parts[2]).attr("rstrip")());
            }
            parser.attr("usage") = g("argparse").attr("SUPPRESS");
            py::object help = parser.attr("format_help")();
            if (core::truthy(help)) self.attr("cli_help_details").attr("append")(help);
            return none();
        });
}

}  // namespace tidyrig::bases
