// Constants that depend on how and by whom the process was started.
#include "tidyrig_main.hpp"

namespace tidyrig::tidyrig_main {
namespace {

const char* const kDescriptionBase =
    "A tool to perform dynamic topology bringup and/or physical device clean.\n\n"
    "%(prog)s command line arguments follow.\n"
    "Non-recognized args will be ignored (passed-through)\n\n"
    "Examples:";

const char* const kToolExamples =
    "\n      %(prog)s -testbed_file=/path/to/testbed.yaml -clean_file=/path/to/clean.yaml"
    "\n      %(prog)s -logical_testbed_file=/path/to/logical_testbed.yaml -clean_file=/path/to/clean.yaml "
    "-orchestrator=module.class\n    ";

const char* const kFrameworkExample =
    "\n      %(prog)s -logical_testbed_file=/path/to/logical_testbed.yaml -clean_file=/path/to/clean.yaml\n    ";

}  // namespace

// The examples follow the name the program was started under: the
// deprecated `tidyrig` command's, or the framework's (`vantu clean`).
py::str cli_description() {
    const std::string command = core::os_bytes(py::str(core::import("sys").attr("argv")[py::int_(0)]));
    const std::size_t slash = command.rfind('/');
    const std::string prog = slash == std::string::npos ? command : command.substr(slash + 1);
    std::string text = kDescriptionBase;
    text += prog == "tidyrig" ? kToolExamples : kFrameworkExample;
    text += "\n" + std::string(80, '-') + "\n";
    return py::str(text);
}

// <installation prefix>/users/<login name>
py::str default_dir_log(const Scope& g) {
    py::str prefix = py::str(g("Path")(g("sys").attr("prefix")));
    py::object login = core::login_name();
    return py::str("/").attr("join")(py::make_tuple(prefix, "users", login));
}

}  // namespace tidyrig::tidyrig_main
