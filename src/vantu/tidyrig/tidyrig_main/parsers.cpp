// The run driver's two option parsers: the local one with the tool's option
// table, and the main one that carries the description, the help option and
// the consolidated help.
#include "tidyrig_main.hpp"

namespace tidyrig::tidyrig_main {
namespace {

const core::Name kArgvQuotingParser{"ArgvQuotingParser"};
const core::Name kProg{"prog"};
const core::Name kEpilog{"epilog"};
const core::Name kDescription{"description"};
const core::Name kAddParserArguments{"add_parser_arguments"};
const core::Name kExtendableFormatter{"ExtendableFormatter"};
const core::Name kCliDescription{"CLI_DESCRIPTION"};
const core::Name kMod{"__mod__"};
const core::Keywords kAddHelpKeyword{"add_help"};
const core::Keywords kHelpOptionKeywords{"action", "help"};

// Takes the basename of sys.argv[0]; for example, "/opt/bin/run" gives "run", which both parsers
// use as their prog.
py::object program_name(const Scope& g) {
    py::object basename = core::getattr(core::getattr(g(kOs), kPath), kBasename);
    return core::call(basename, core::getattr(g(kSys), kArgv)[py::int_(0)]);
}

// Passes add_help=False, so neither parser gets the library's automatic help option;
// configure_parser adds its own only for a command line.
py::object new_parser(const Scope& g) { return core::call(g(kArgvQuotingParser), kAddHelpKeyword, Py_False); }

// Only an exact "-help" or "--help" counts, whichever spelling `legacy` selects, so help is
// noticed in either form; an entry that is not a str never matches.
bool is_help_word(py::handle word) {
    // compared as Python texts: a word may hold surrogate escapes
    return py::isinstance<py::str>(word) && (py::str("-help").equal(word) || py::str("--help").equal(word));
}

}  // namespace

void add_parser_members(const Scope& g, py::dict& ns) {
    const std::string mod = g.name();
    ns["configure_local_parser"] = core::method({mod, "TidyrigMain.configure_local_parser", "self, commandline, legacy",
                                                 "A parser without help option that holds the tool's option table."},
                                                [g](py::handle, py::handle commandline, py::handle legacy) {
                                                    // Sets prog and clears epilog, then
                                                    // add_parser_arguments fills the option table,
                                                    // receiving `commandline` and `legacy` unchanged.
                                                    py::object parser = new_parser(g);
                                                    core::setattr(parser, kProg, program_name(g));
                                                    core::setattr(parser, kEpilog, Py_None);
                                                    core::call(g(kAddParserArguments), parser, commandline, legacy);
                                                    return parser;
                                                });
    ns["configure_parser"] =
        core::method({mod, "TidyrigMain.configure_parser", "self, commandline, legacy",
                      "The main parser: description, help option and consolidated help.\n\n"
                      "On a command line, a bare command becomes a help request, and\n"
                      "`help_requested` is set when help is asked for in either form."},
                     [g](py::handle self, py::handle commandline, py::handle legacy) {
                         py::object parser = new_parser(g);
                         core::setattr(parser, kFormatterClass, g(kExtendableFormatter));
                         // prog must be set before the description is built, because the
                         // description is CLI_DESCRIPTION % {"prog": prog}.
                         core::setattr(parser, kProg, program_name(g));
                         py::dict names;
                         names[py::handle(kProg)] = core::getattr(parser, kProg);
                         core::setattr(parser, kDescription, core::call_method(g(kCliDescription), kMod, names));
                         core::setattr(parser, kEpilog, Py_None);
                         // Without a command line, the parser gets no help option and sys.argv is
                         // neither read nor changed.
                         if (!core::truthy(commandline)) return parser;
                         // A truthy `legacy` selects the single-dash spelling, which is also the
                         // word appended for a bare command.
                         const py::str help_name(core::truthy(legacy) ? "-help" : "--help");
                         py::object group = core::call_method(parser, kAddArgumentGroup, py::str("Help"));
                         // The option goes into its own "Help" argument group and uses the "help"
                         // action, so parsing it prints the consolidated help and exits.
                         core::call_method(group, kAddArgument, kHelpOptionKeywords, help_name, py::str("help"),
                                           py::str("show this help message and exit"));
                         py::list argv = core::getattr(g(kSys), kArgv);
                         // A bare command is argv of length 1, for example ["run"], which becomes
                         // ["run", "--help"] through the list taken from sys.argv, so later
                         // parsing treats it as a help request.
                         if (py::len(argv) == 1) argv.append(help_name);
                         // The count is taken after the append, so the appended help word is also
                         // scanned and sets help_requested.
                         const std::size_t count = py::len(argv);
                         // Scanning starts at index 1 to skip the program name and stops at the
                         // first help word; for ["run", "-v", "--help"] it stops at i=2.
                         for (std::size_t i = 1; i < count; ++i) {
                             if (is_help_word(argv[i])) {
                                 core::setattr(self, kHelpRequested, Py_True);
                                 break;
                             }
                         }
                         return parser;
                     });
}

}  // namespace tidyrig::tidyrig_main
