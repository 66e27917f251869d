// Help of the orchestrator's option parsers, collected as texts for the
// bring-up proxy, which shows them in one help with its own and the tool's.
#include "orchestrator.hpp"

namespace tidyrig::bases {
namespace {

// Interned names for the Python methods and attributes reached below, so each lookup reuses one
// text object.
const core::Name kFormatUsage{"format_usage"}, kFormatHelp{"format_help"}, kPartition{"partition"};
const core::Name kRstrip{"rstrip"}, kUsage{"usage"}, kArgparse{"argparse"}, kSuppress{"SUPPRESS"};

}  // namespace

void add_help_members(const Scope& g, py::dict& ns) {
    const std::string mod = g.name();
    ns["update_help"] =
        core::method({mod, "BringUpWorkerBase.update_help", "self",
                      "Collects the help of the orchestrator's option parser.\n"
                      "A plug-in with parsers of its own calls it first, then _update_help(parser) for each of them."},
                     [](py::handle self) {
                         // Only a truthy parser is passed on, so an orchestrator without an option
                         // parser of its own adds nothing to the help details.
                         py::object parser = core::getattr(self, kBaseCliParser);
                         if (core::truthy(parser)) core::call_method(self, kUpdateHelp, parser);
                     });
    ns["_update_help"] = core::method(
        {mod, "BringUpWorkerBase._update_help", "self, parser",
         "Appends the parser's usage (indented under the first one) and its help to cli_usage_details and\n"
         "cli_help_details, and suppresses the parser's own usage line."},
        [g](py::handle self, py::handle parser) {
            // format_usage() split at its first "[": for "usage: prog [-h] [-v]\n" the parts are
            // "usage: prog ", "[" and "-h] [-v]\n"; with no "[" the middle part is empty and no
            // usage is added.
            py::tuple parts = core::call_method(core::call_method(parser, kFormatUsage), kPartition, py::str("["));
            if (py::len(parts[1]) > 0) {
                py::object usages = core::getattr(self, kCliUsageDetails);
                core::call_method(usages, kAppend, py::str("\n"));
                // A newline, then as many spaces as the text before "[" is long (12 in the
                // example), so these options line up under those of the usage above.
                core::call_method(usages, kAppend, py::str(" ") * py::int_(py::len(parts[0])));
                core::call_method(usages, kAppend, core::call_method(parts[1] + parts[2], kRstrip));
            }
            // Set before format_help, so the help taken next leaves out the usage line just
            // collected.
            core::setattr(parser, kUsage, core::getattr(g(kArgparse), kSuppress));
            py::object help = core::call_method(parser, kFormatHelp);
            // An empty help text is not appended.
            if (core::truthy(help)) core::call_method(core::getattr(self, kCliHelpDetails), kAppend, help);
        });
}

}  // namespace tidyrig::bases
