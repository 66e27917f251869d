// Consolidation of the usage and help texts of every option set of a run
// into the main parser's one help.
#include "tidyrig_main.hpp"

namespace tidyrig::tidyrig_main {
namespace {

// Names looked up on a parser, on the main parser's formatter class and on the bring-up proxy; the
// formatter class's usages and helps lists gather what each source adds.
const core::Name kFormatUsage{"format_usage"};
const core::Name kFormatHelp{"format_help"};
const core::Name kUsage{"usage"};
const core::Name kAppend{"append"};
const core::Name kUsages{"usages"};
const core::Name kHelps{"helps"};
const core::Name kGetLocalUsageHelp{"_get_local_usage_help"};
const core::Name kCliUsageDetails{"cli_usage_details"};
const core::Name kCliHelpDetails{"cli_help_details"};

// The usage entries and help text one parser contributes; its own usage line
// is suppressed from then on.
py::tuple usage_and_help(const Scope& g, py::handle parser) {
    py::list usages, helps;
    // The usage is formatted before it is suppressed below; in the other order no usage would
    // remain to gather.
    const std::string usage = core::os_bytes(py::str(core::call_method(parser, kFormatUsage)));
    // The options start at the first bracket; the text before it is replaced by blanks so the
    // options line up under the main usage.
    const std::size_t bracket = usage.find('[');
    if (bracket != std::string::npos) {
        usages.append("\n");
        // Characters of the decoded text are counted, not bytes: for "usage: clean [-h]" the
        // bracket sits at 13, giving 13 blanks and then "[-h]".
        usages.append(std::string(py::len(core::os_text(usage.substr(0, bracket))), ' '));
        usages.append(core::call_method(core::os_text(usage.substr(bracket)), kRstrip));
    }
    // With argparse's SUPPRESS as its usage, this parser's format_help leaves out its own usage
    // line.
    core::setattr(parser, kUsage, core::getattr(g(kArgparse), kSuppress));
    py::str help = core::call_method(parser, kFormatHelp);
    // An empty help adds no entry.
    if (core::truthy(help)) helps.append(help);
    return py::make_tuple(usages, helps);
}

// Items are appended one at a time, so the target needs only an append method.
void extend(py::handle target, py::handle items) {
    for (py::handle item : items) core::call_method(target, kAppend, item);
}

}  // namespace

void add_help_members(const Scope& g, py::dict& ns) {
    const std::string mod = g.name();
    ns["_get_local_usage_help"] =
        core::method({mod, "TidyrigMain._get_local_usage_help", "self",
                      "(usage entries, help texts) of the local parser, whose usage line is suppressed."},
                     [g](py::handle self) { return py::object(usage_and_help(g, core::getattr(self, kLocalParser))); });
    ns["_update_local_help"] = core::method(
        {mod, "TidyrigMain._update_local_help", "self", "Adds the local parser's texts to the consolidated help."},
        [](py::handle self) {
            py::tuple pair = core::call_method(self, kGetLocalUsageHelp);
            // These lists belong to the main parser's formatter class and are shared by every text
            // added to the consolidated help.
            py::object formatter = core::getattr(core::getattr(self, kParser), kFormatterClass);
            extend(core::getattr(formatter, kUsages), pair[0]);
            extend(core::getattr(formatter, kHelps), pair[1]);
            return none();
        });
    ns["update_contained_help"] =
        core::method({mod, "TidyrigMain.update_contained_help", "self",
                      "Adds the bring-up proxy's and the orchestrator's texts to the consolidated help."},
                     [](py::handle self) {
                         py::object formatter = core::getattr(core::getattr(self, kParser), kFormatterClass);
                         py::object usages = core::getattr(formatter, kUsages);
                         extend(usages, core::getattr(core::getattr(self, kBringup), kCliUsageDetails));
                         py::object helps = core::getattr(formatter, kHelps);
                         extend(helps, core::getattr(core::getattr(self, kBringup), kCliHelpDetails));
                         // A final line break follows the bring-up proxy's usage entries.
                         core::call_method(core::getattr(formatter, kUsages), kAppend, py::str("\n"));
                         return none();
                     });
}

}  // namespace tidyrig::tidyrig_main
