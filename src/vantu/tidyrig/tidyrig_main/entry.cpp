// The program entry: one run driver, one run, its exit status.
#include "tidyrig_main.hpp"

namespace tidyrig::tidyrig_main {
namespace {

const char* const kDoc =
    "Runs the tool once and returns its exit status (0 or 1).\n"
    "\n"
    "A command-line host hands in its option parser as `parser`; without it the\n"
    "deprecated console command is assumed. Keywords reach `TidyrigMain.run`.\n"
    "A failure while the run driver is built ends the process with status 1.\n";

py::object build_driver(const Scope& g, const py::dict& kwargs) {
    if (kwargs.contains("parser")) {
        py::object root_level = g("logging").attr("getLogger")().attr("level");
        return g("TidyrigMain")(py::arg("commandline") = true, py::arg("loglevel") = root_level,
                                py::arg("parser") = kwargs["parser"]);
    }
    py::object warnings = g("warnings");
    warnings.attr("enable_warnings_to_log")();
    warnings.attr("enable_deprecation_warnings")(py::arg("module") = "__main__");
    g("logging").attr("getLogger")().attr("addHandler")(g("managed_handlers").attr("screen"));
    g("logger").attr("warning")(
        "DeprecationWarning: This command has been deprecated. Please use vantu clean instead.");
    g("time").attr("sleep")(10);
    return g("TidyrigMain")(py::arg("commandline") = true);
}

}  // namespace

py::object make_main(const Scope& g) {
    return core::function({g.name(), "main", "*args, **kwargs", kDoc}, [g](const core::Args& a) {
        py::dict kwargs = a.varkw();
        py::object driver;
        try {
            driver = build_driver(g, kwargs);
        } catch (py::error_already_set& e) {
            if (!core::is_ordinary(e)) throw;
            {
                const core::Handling handling(e);
                g("process_exception")(e.value());
            }
            exit_process(g, 1);
        }
        return driver.attr("run")(**kwargs);
    });
}

}  // namespace tidyrig::tidyrig_main
