// The run driver's two option parsers: the local one with the tool's option
// table, and the main one that carries the description, the help option and
// the consolidated help.
#include "tidyrig_main.hpp"

namespace tidyrig::tidyrig_main {
namespace {

py::object program_name(const Scope& g) {
    return g("os").attr("path").attr("basename")(g("sys").attr("argv")[py::int_(0)]);
}

py::object new_parser(const Scope& g) { return g("ArgvQuotingParser")(py::arg("add_help") = false); }

bool is_help_word(py::handle word) {
    if (!py::isinstance<py::str>(word)) return false;
    const std::string text = py::str(word);
    return text == "-help" || text == "--help";
}

}  // namespace

void add_parser_members(const Scope& g, py::dict& ns) {
    const std::string mod = g.name();
    ns["configure_local_parser"] = core::method({mod, "TidyrigMain.configure_local_parser", "self, commandline, legacy",
                                                 "A parser without help option that holds the tool's option table."},
                                                [g](const core::Args& a) {
                                                    py::object parser = new_parser(g);
                                                    parser.attr("prog") = program_name(g);
                                                    parser.attr("epilog") = py::none();
                                                    g("add_parser_arguments")(parser, a["commandline"], a["legacy"]);
                                                    return parser;
                                                });
    ns["configure_parser"] = core::method({mod, "TidyrigMain.configure_parser", "self, commandline, legacy",
                                           "The main parser: description, help option and consolidated help.\n\n"
                                           "On a command line, a bare command becomes a help request, and\n"
                                           "`help_requested` is set when help is asked for in either form."},
                                          [g](const core::Args& a) {
                                              py::object self = a["self"];
                                              py::object parser = new_parser(g);
                                              parser.attr("formatter_class") = g("ExtendableFormatter");
                                              parser.attr("prog") = program_name(g);
                                              py::dict names;
                                              names["prog"] = parser.attr("prog");
                                              parser.attr("description") = g("CLI_DESCRIPTION").attr("__mod__")(names);
                                              parser.attr("epilog") = py::none();
                                              if (!core::truthy(a["commandline"])) return parser;
                                              const char* help_name = core::truthy(a["legacy"]) ? "-help" : "--help";
                                              parser.attr("add_argument_group")("Help").attr("add_argument")(
                                                  help_name, py::arg("action") = "help",
                                                  py::arg("help") = "show this help message and exit");
                                              py::list argv = g("sys").attr("argv");
                                              if (py::len(argv) == 1) argv.append(help_name);
                                              const std::size_t count = py::len(argv);
                                              for (std::size_t i = 1; i < count; ++i) {
                                                  if (is_help_word(argv[i])) {
                                                      self.attr("help_requested") = true;
                                                      break;
                                                  }
                                              }
                                              return parser;
                                          });
}

}  // namespace tidyrig::tidyrig_main
