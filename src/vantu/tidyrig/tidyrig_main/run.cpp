// The run: file-transfer servers, launch and clean, teardown, the uploads,
// the report mail; then the servers are stopped and the temporary log
// directory removed, also when something escapes on the way.
#include "sigterm_policy.hpp"
#include "tidyrig_main.hpp"

namespace tidyrig::tidyrig_main {
namespace {

const char* const kRunDoc =
    "Runs the phases of the run and returns its exit status: 0, or 1 when a\n"
    "phase failed. A failed phase does not stop the ones after it. SIGTERM is\n"
    "taken as Control-C meanwhile; after it the run ends with status 1.\n";

const core::Name kServers{"servers"};
const core::Name kStartServers{"start_servers"};
const core::Name kInternal{"INTERNAL"};
const core::Name kDoCleanIfRequired{"do_clean_if_required"};
const core::Name kUploadResultsToArkive{"upload_results_to_arkive"};
const core::Name kSendReport{"send_detailed_clean_email_report_to_user"};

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
        state.failure = core::call(g(kProcessException), kSendEmailKeyword, e.value(), Py_False);
        state.status = 1;
    }
}

bool has_servers(py::handle testbed) {
    try {
        return core::has_attr(testbed, kServers);
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
        return false;
    }
}

void stop_file_servers(const Scope& g, const py::list& servers) {
    for (py::handle server : servers) {
        try {
            core::call_method(server, kExit);
        } catch (py::error_already_set& e) {
            if (!core::is_ordinary(e)) throw;
            const core::Handling handling(e);
            core::call_method(g(kLogger), kWarning, kExcInfoKeyword, py::str("Issue stopping file server:"), Py_True);
        }
    }
}

// Stops the servers, then removes the temporary log directory, whatever the
// stops raise.
void finish(const Scope& g, py::handle self, const py::list& servers) {
    const auto removing = core::on_scope_exit([&] { core::call_method(self, kCleanup); });
    stop_file_servers(g, servers);
}

void phases(const Scope& g, py::handle self, RunState& state) {
    guarded(g, state, [&] {
        core::call_method(self, kLaunchDynamicTopology);
        core::call_method(self, kDoCleanIfRequired);
    });
    guarded(g, state, [&] { core::call_method(self, kTeardownDynamicTopology); });
    guarded(g, state, [&] { core::call_method(self, kUploadResultsToResultra); });
    if (core::truthy(g(kInternal)) && !core::truthy(core::getattr(self, kNoUpload)))
        guarded(g, state, [&] { state.response = core::call_method(self, kUploadResultsToArkive); });
    if (!core::truthy(core::getattr(self, kNoMail))) {
        try {
            core::call_method(self, kSendReport, state.response, state.failure);
        } catch (py::error_already_set& e) {
            if (!core::is_ordinary(e)) throw;
            const core::Handling handling(e);
            core::call_method(g(kLogger), kError, py::str("Failed to send email."));
            core::call_method(g(kLogger), kError, py::str(e.value()));
        }
    }
}

}  // namespace

void add_run_members(const Scope& g, py::dict& ns) {
    const std::string mod = g.name();
    ns["cleanup"] = core::method({mod, "TidyrigMain.cleanup", "self", "Removes the temporary log directory, if any."},
                                 [](py::handle self) {
                                     py::object tmplogdir = core::getattr(self, kTmplogdir);
                                     if (core::truthy(tmplogdir)) core::call_method(tmplogdir, kCleanup);
                                     return none();
                                 });
    ns["run"] = core::method({mod, "TidyrigMain.run", "self, **kwargs", kRunDoc}, [g](py::handle self) {
        // SIGTERM is taken as Control-C (by `main` already, for its caller).
        const bool taken = sigterm_policy::take_sigterm();
        const auto giving_back = core::on_scope_exit([&] {
            if (taken) sigterm_policy::give_back_sigterm();
        });
        RunState state;
        py::list servers;
        try {
            // Whatever escapes, nothing is left running or lying around.
            auto finishing = core::on_scope_exit([&] { finish(g, self, servers); });
            finishing.run([&] {
                py::object start_servers = g(kStartServers);
                if (core::truthy(start_servers) && has_servers(core::getattr(self, kTestbed)))
                    servers = py::list(
                        core::call(start_servers, core::getattr(self, kTestbed), core::getattr(self, kRuninfoDir)));
                phases(g, self, state);
            });
        } catch (py::error_already_set& e) {
            // A SIGTERM outside the guarded phases fails the run as in them.
            if (!sigterm_policy::interrupted_by_sigterm(e)) throw;
            const core::Handling handling(e);
            state.failure = core::call(g(kProcessException), kSendEmailKeyword, e.value(), Py_False);
            state.status = 1;
        }
        // A SIGTERM whose interrupt was dropped on its way (by a hook of a
        // fork or a finaliser, which report what they raise and go on) still
        // fails the run: a terminated run is no success.
        if (state.status == 0 && sigterm_policy::sigterm_heard()) {
            core::call_method(g(kLogger), kError, py::str("The run was sent SIGTERM: it ends with status 1."));
            state.status = 1;
        }
        return py::object(py::int_(state.status));
    });
}

}  // namespace tidyrig::tidyrig_main
