// The proxy's own option set as pieces of the merged help, and its log level.
#include "topology_broker.hpp"

namespace tidyrig::topology_broker {
namespace {

const Name kArgparse{"argparse"};
const Name kFind{"find"};
const Name kFormatHelp{"format_help"};
const Name kFormatUsage{"format_usage"};
const Name kRstrip{"rstrip"};
const Name kSuppress{"SUPPRESS"};
const Name kUnderUpdateHelp{"_update_help"};
const Name kUsage{"usage"};

// usage.find("["): the string function on an exact `str`, else its method.
Py_ssize_t find_bracket(const py::str& usage) {
    // A subclass of str goes through its own find method, so any override it has is used; only an
    // exact str takes the direct C call.
    if (!PyUnicode_CheckExact(usage.ptr())) return core::to_ssize(core::call_method(usage, kFind, py::str("[")));
    // PyUnicode_FindChar searches forward (direction 1) over the whole string, giving the index of
    // the first '[', -1 when there is none and -2 on error.
    const Py_ssize_t at = PyUnicode_FindChar(usage.ptr(), '[', 0, PyUnicode_GetLength(usage.ptr()), 1);
    if (at == -2) throw py::error_already_set();
    return at;
}

}  // namespace

void add_help_members(const Scope& g, py::dict& ns) {
    const std::string mod = g.name();
    ns["update_help"] = core::method(
        {mod, "BringUp.update_help", "self", "Adds the proxy's own options to its usage and help pieces."},
        [](py::handle self) { core::call_method(self, kUnderUpdateHelp, core::getattr(self, kCliParser)); });
    ns["_update_help"] = core::method(
        {mod, "BringUp._update_help", "self, parser",
         "Appends the parser's usage pieces and help text, then suppresses its usage line."},
        [g](py::handle self, py::handle parser) {
            py::str usage(core::call_method(parser, kFormatUsage));
            // For "usage: prog [-h] [--x X]", the '[' is at index 12, so the appended pieces are
            // "\n", twelve spaces and "[-h] [--x X]".
            const Py_ssize_t at = find_bracket(usage);
            // A usage with no '[' (find gives -1) adds no usage pieces, but its help is still
            // added.
            if (at >= 0) {
                py::object entries = core::getattr(self, kManagerCliUsageDetails);
                core::call_method(entries, kAppend, py::str("\n"));
                core::call_method(entries, kAppend, py::str(" ") * py::int_(at));
                core::call_method(entries, kAppend,
                                  core::call_method(core::slice(usage, at, PyUnicode_GetLength(usage.ptr())), kRstrip));
            }
            // With usage set to argparse.SUPPRESS, format_help leaves out its usage line, which
            // the usage pieces already hold.
            core::setattr(parser, kUsage, core::getattr(g(kArgparse), kSuppress));
            py::object help = core::call_method(parser, kFormatHelp);
            // Empty help text is not appended.
            if (core::truthy(help)) core::call_method(core::getattr(self, kManagerCliHelpDetails), kAppend, help);
        });
    ns["_set_log_level"] = core::method(
        {mod, "BringUp._set_log_level", "self, level", "Sets the level of this module's logger, and nothing else."},
        [g](py::handle, py::handle level) { core::call_method(g(kLogger), kSetLevel, level); });
}

}  // namespace tidyrig::topology_broker
