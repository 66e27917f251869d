// Logging for the run: warnings into the log, screen formatters, the log
// directory with the task log "Tidyrig.log", the run reporter, the levels.
#include "tidyrig_main.hpp"

namespace tidyrig::tidyrig_main {
namespace {

const char* const kDoc =
    "Prepares logging for the run.\n"
    "\n"
    "Outside help mode it makes the log directory (the run-info directory, or a\n"
    "temporary one when there is none), opens the task log there and makes the\n"
    "run reporter. In every mode it sets the screen formatters and the levels.\n";

// Whether the handler writes to the screen: its stream's name mentions
// stdout or stderr. A name that is not text (a stream opened on a file
// descriptor is named by the number) is not a screen.
bool writes_to_screen(py::handle handler) {
    py::object stream = core::getattr_or(handler, "stream", py::none());
    if (stream.is_none()) return false;
    py::object name = core::getattr_or(stream, "name", py::none());
    if (!py::isinstance<py::str>(name)) return false;
    const std::string text = py::str(name);
    return text.find("stdout") != std::string::npos || text.find("stderr") != std::string::npos;
}

void set_levels(const Scope& g, py::handle self) {
    py::object level = self.attr("loglevel");
    if (py::isinstance<py::str>(level)) level = level.attr("upper")();
    py::object logging = g("logging");
    logging.attr("getLogger")().attr("setLevel")(level);
    logging.attr("getLogger")("asyncio").attr("setLevel")(logging.attr("WARNING"));
}

}  // namespace

void add_logging_setup(const Scope& g, py::dict& ns) {
    ns["configure_logging"] =
        core::method({g.name(), "TidyrigMain.configure_logging", "self", kDoc}, [g](const core::Args& a) {
            py::object self = a["self"];
            py::object warnings = g("warnings");
            warnings.attr("enable_warnings_to_log")();
            warnings.attr("enable_deprecation_warnings")(py::arg("module") = "(vantu\\..*|fabrik\\..*)");
            py::object root = g("logging").attr("getLogger")();
            for (py::handle handler : py::list(root.attr("handlers")))
                if (writes_to_screen(handler)) handler.attr("setFormatter")(g("ColouredScreenFormatter")());
            if (core::truthy(self.attr("help_requested"))) {
                set_levels(g, self);
                return none();
            }
            py::object os = g("os");
            if (core::truthy(self.attr("no_logdir")) || !core::truthy(self.attr("runinfo_dir"))) {
                self.attr("tmplogdir") = g("TemporaryDirectory")(py::arg("prefix") = "tidyrig");
                self.attr("runinfo_dir") = py::none();
            } else {
                os.attr("makedirs")(self.attr("runinfo_dir"), py::arg("exist_ok") = true);
            }
            py::object logdir =
                core::truthy(self.attr("runinfo_dir")) ? self.attr("runinfo_dir") : self.attr("tmplogdir").attr("name");
            py::object logfile = os.attr("path").attr("join")(logdir, "Tidyrig.log");
            py::object tasklog = g("managed_handlers").attr("tasklog");
            tasklog.attr("changeFile")(logfile);
            root.attr("addHandler")(tasklog);
            self.attr("reporter") = g("TidyrigReporter")(py::arg("directory") = logdir, py::arg("logfile") = logfile);
            set_levels(g, self);
            return none();
        });
}

}  // namespace tidyrig::tidyrig_main
