// Consolidation of the usage and help texts of every option set of a run
// into the main parser's one help.
#include "tidyrig_main.hpp"

namespace tidyrig::tidyrig_main {
namespace {

// The usage entries and help text one parser contributes; its own usage line
// is suppressed from then on.
py::tuple usage_and_help(const Scope& g, py::handle parser) {
    py::list usages, helps;
    const std::string usage = py::str(parser.attr("format_usage")());
    const std::size_t bracket = usage.find('[');
    if (bracket != std::string::npos) {
        usages.append("\n");
        usages.append(std::string(py::len(py::str(usage.substr(0, bracket))), ' '));
        usages.append(py::str(usage.substr(bracket)).attr("rstrip")());
    }
    parser.attr("usage") = g("argparse").attr("SUPPRESS");
    py::str help = parser.attr("format_help")();
    if (core::truthy(help)) helps.append(help);
    return py::make_tuple(usages, helps);
}

void extend(py::handle target, py::handle items) {
    for (py::handle item : items) target.attr("append")(item);
}

}  // namespace

void add_help_members(const Scope& g, py::dict& ns) {
    const std::string mod = g.name();
    ns["_get_local_usage_help"] = core::method(
        {mod, "TidyrigMain._get_local_usage_help", "self",
         "(usage entries, help texts) of the local parser, whose usage line is suppressed."},
        [g](const core::Args& a) { return py::object(usage_and_help(g, a["self"].attr("local_parser"))); });
    ns["_update_local_help"] = core::method(
        {mod, "TidyrigMain._update_local_help", "self", "Adds the local parser's texts to the consolidated help."},
        [](const core::Args& a) {
            py::object self = a["self"];
            py::tuple pair = self.attr("_get_local_usage_help")();
            py::object formatter = self.attr("parser").attr("formatter_class");
            extend(formatter.attr("usages"), pair[0]);
            extend(formatter.attr("helps"), pair[1]);
            return none();
        });
    ns["update_contained_help"] =
        core::method({mod, "TidyrigMain.update_contained_help", "self",
                      "Adds the bring-up proxy's and the orchestrator's texts to the consolidated help."},
                     [](const core::Args& a) {
                         py::object self = a["self"];
                         py::object formatter = self.attr("parser").attr("formatter_class");
                         extend(formatter.attr("usages"), self.attr("bringup").attr("cli_usage_details"));
                         extend(formatter.attr("helps"), self.attr("bringup").attr("cli_help_details"));
                         formatter.attr("usages").attr("append")("\n");
                         return none();
                     });
}

}  // namespace tidyrig::tidyrig_main
