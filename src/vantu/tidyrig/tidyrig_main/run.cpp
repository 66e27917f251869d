// The run: file-transfer servers, launch and clean, teardown, the uploads,
// the report mail; then the servers are stopped and the temporary log
// directory removed, also when something escapes on the way.
#include "tidyrig_main.hpp"

namespace tidyrig::tidyrig_main {
namespace {

const char* const kRunDoc =
    "Runs the phases of the run and returns its exit status: 0, or 1 when a\n"
    "phase failed. A failed phase does not stop the ones after it.\n";

struct RunState {
    int status = 0;
    py::object failure = py::str("");
    py::object response = py::none();
};

// One guarded phase: any exception, interrupts included, becomes the
// failure text and exit status 1.
template <typename F>
void guarded(const Scope& g, RunState& state, F phase) {
    try {
        phase();
    } catch (py::error_already_set& e) {
        const core::Handling handling(e);
        state.failure = g("process_exception")(e.value(), py::arg("send_email") = false);
        state.status = 1;
    }
}

bool has_servers(py::handle testbed) {
    try {
        return py::hasattr(testbed, "servers");
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
        return false;
    }
}

void stop_file_servers(const Scope& g, const py::list& servers) {
    for (py::handle server : servers) {
        try {
            server.attr("__exit__")();
        } catch (py::error_already_set& e) {
            if (!core::is_ordinary(e)) throw;
            const core::Handling handling(e);
            g("logger").attr("warning")("Issue stopping file server:", py::arg("exc_info") = true);
        }
    }
}

// Stops the servers, then removes the temporary log directory, whatever the
// stops raise.
void finish(const Scope& g, py::handle self, const py::list& servers) {
    try {
        stop_file_servers(g, servers);
    } catch (py::error_already_set&) {
        self.attr("cleanup")();
        throw;
    }
    self.attr("cleanup")();
}

void phases(const Scope& g, py::handle self, RunState& state) {
    guarded(g, state, [&] {
        self.attr("launch_dynamic_topology_if_required")();
        self.attr("do_clean_if_required")();
    });
    guarded(g, state, [&] { self.attr("teardown_dynamic_topology_if_required")(); });
    guarded(g, state, [&] { self.attr("upload_results_to_resultra_if_required")(); });
    if (core::truthy(g("INTERNAL")) && !core::truthy(self.attr("no_upload")))
        guarded(g, state, [&] { state.response = self.attr("upload_results_to_arkive")(); });
    if (!core::truthy(self.attr("no_mail"))) {
        try {
            self.attr("send_detailed_clean_email_report_to_user")(state.response, state.failure);
        } catch (py::error_already_set& e) {
            if (!core::is_ordinary(e)) throw;
            const core::Handling handling(e);
            g("logger").attr("error")("Failed to send email.");
            g("logger").attr("error")(py::str(e.value()));
        }
    }
}

}  // namespace

void add_run_members(const Scope& g, py::dict& ns) {
    const std::string mod = g.name();
    ns["cleanup"] = core::method({mod, "TidyrigMain.cleanup", "self", "Removes the temporary log directory, if any."},
                                 [](const core::Args& a) {
                                     py::object tmplogdir = a["self"].attr("tmplogdir");
                                     if (core::truthy(tmplogdir)) tmplogdir.attr("cleanup")();
                                     return none();
                                 });
    ns["run"] = core::method({mod, "TidyrigMain.run", "self, **kwargs", kRunDoc}, [g](const core::Args& a) {
        py::object self = a["self"];
        RunState state;
        py::list servers;
        try {
            py::object start_servers = g("start_servers");
            if (core::truthy(start_servers) && has_servers(self.attr("testbed")))
                servers = py::list(start_servers(self.attr("testbed"), self.attr("runinfo_dir")));
            phases(g, self, state);
        } catch (py::error_already_set& e) {
            // Whatever escapes, nothing is left running or lying around.
            const core::Handling handling(e);
            finish(g, self, servers);
            throw;
        }
        finish(g, self, servers);
        return py::object(py::int_(state.status));
    });
}

}  // namespace tidyrig::tidyrig_main
