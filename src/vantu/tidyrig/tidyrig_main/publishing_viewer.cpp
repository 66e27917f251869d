// The live log viewer: the framework's log viewer command, run beside the
// clean as a child process pointed at the run-info directory.
#include "publishing_parts.hpp"

namespace tidyrig::tidyrig_main::publishing {
namespace {

// How long a viewer asked to end may take before it is killed.
constexpr double kViewerStopWaitSec = 5.0;

bool is_set(py::handle value) { return !value.is_none() && !value.equal(py::str("")); }

py::object start_viewer(const Scope& g, py::handle self) {
    py::object runinfo = self.attr("runinfo_dir");
    if (!core::truthy(self.attr("watchpane")) || !is_set(runinfo)) {
        self.attr("watchpane_process") = py::none();
        return py::none();
    }
    g("logging").attr("debug")(format("runinfo_dir: {}", runinfo));
    py::list argv;
    for (const char* word : {"vantu", "logs", "view"}) argv.append(word);
    argv.append(py::str(runinfo));
    argv.append("--watchpane");
    argv.append("--host");
    argv.append(self.attr("watchpane_host"));
    py::object port = self.attr("watchpane_port");
    if (is_set(port)) {
        argv.append("--port");
        argv.append(port);
    }
    py::object url = self.attr("watchpane_callback_url");
    if (is_set(url)) {
        argv.append("--callback-url");
        argv.append(url);
        argv.append("--no-browser");
    }
    py::object token = self.attr("watchpane_callback_token");
    if (is_set(token)) {
        argv.append("--callback-token");
        argv.append(token);
    }
    argv.append("-q");
    self.attr("watchpane_process") = g("subprocess").attr("Popen")(argv);
    // Should the run end on a road that skips the stop, the viewer still
    // goes when the process exits.
    core::import("atexit").attr("register")(self.attr("stop_watchpane"));
    return py::none();
}

// Asks the viewer to end and reaps it, so that no child outlives the run;
// one that does not end in time is killed. Calling it again is harmless.
py::object stop_viewer(const Scope& g, py::handle self) {
    py::object process = core::getattr_or(self, "watchpane_process", py::none());
    if (process.is_none()) return py::none();
    core::import("atexit").attr("unregister")(self.attr("stop_watchpane"));
    if (process.attr("poll")().is_none()) process.attr("terminate")();
    try {
        process.attr("wait")(py::arg("timeout") = kViewerStopWaitSec);
    } catch (py::error_already_set& e) {
        // Timed out, or interrupted while waiting: do not leave it running.
        process.attr("kill")();
        process.attr("wait")();
        if (!e.matches(g("subprocess").attr("TimeoutExpired"))) throw;
    }
    return py::none();
}

}  // namespace

void add_viewer_members(const Scope& g, py::dict& ns) {
    const std::string mod = g.name();
    ns["start_watchpane"] = core::method({mod, "TidyrigMain.start_watchpane", "self",
                                          "Starts the live log viewer on the run-info directory when asked."},
                                         [g](const core::Args& a) { return start_viewer(g, a["self"]); });
    ns["stop_watchpane"] =
        core::method({mod, "TidyrigMain.stop_watchpane", "self", "Ends the live log viewer, if one was started."},
                     [g](const core::Args& a) { return stop_viewer(g, a["self"]); });
}

}  // namespace tidyrig::tidyrig_main::publishing
