// The run: file-transfer servers, launch and clean, teardown, the uploads,
// the report mail; then the servers are stopped and the temporary log
// directory removed, also when something escapes on the way. Control-C or
// SIGTERM ends the run: what cleans up still runs, no network step starts.
#include <vector>

#include "publishing/publishing.hpp"
#include "shared/sigterm_policy.hpp"
#include "tidyrig_main.hpp"

namespace tidyrig::tidyrig_main {
namespace {

const char* const kRunDoc =
    "Runs the phases of the run and returns its exit status: 0, or 1 when a\n"
    "phase failed. A failed phase does not stop the ones after it. SIGTERM is\n"
    "taken as Control-C meanwhile. After Control-C or SIGTERM the run still\n"
    "tears down and archives the run-info directory, starts no network step\n"
    "(the uploads, the report mail), names what it skipped in one line and\n"
    "ends with status 1. `crashed` tells the report mail whether an unhandled\n"
    "error ended the launch, the clean or the teardown (a device's failed clean\n"
    "does not).\n";

// The network steps, as the line after an interrupt names them.
const char* const kResultsUpload = "the results upload";
const char* const kLogArchiveUpload = "the log-archive upload";
const char* const kReportMail = "the report mail";
// The archive, when the run asks for one and an interrupt cut it.
const char* const kRunArchive = "the run archive";

const core::Name kServers{"servers"};
const core::Name kStartServers{"start_servers"};
const core::Name kInternal{"INTERNAL"};
const core::Name kDoCleanIfRequired{"do_clean_if_required"};
const core::Name kUploadResultsToArkive{"upload_results_to_arkive"};
const core::Name kSendReport{"send_detailed_clean_email_report_to_user"};
const core::Name kCrashed{"crashed"};

enum class Interrupt { none, control_c, sigterm };

struct RunState {
    int status = 0;
    py::object failure = py::str("");
    py::object response = py::none();
    // The first interrupt heard: from then on no network step starts.
    Interrupt interrupt = Interrupt::none;
    std::vector<const char*> skipped;
    bool interrupt_told = false;
    // An unhandled error ended the launch, the clean or the teardown: the
    // environment may not be cleaned up (a device's failed clean is a
    // verdict, not a crash).
    bool crashed = false;
    HalfMadeStreams half_made;
};

// Whether an error of a phase may leave the environment as it was: any but
// an interrupt and the engine's verdict on the devices.
enum class EnvironmentTouch { touched, untouched };

bool device_verdict(const py::error_already_set& e) {
    return e.matches(core::import_from("vantu.tidyrig.engine", "CleanFailed"));
}

// Noted while the interrupt is still held: the streams it left half made
// are collected as it is let go, with their reports already quieted.
void note_interrupt(const Scope& g, RunState& state, const py::error_already_set& e) {
    state.half_made.quiet(g);
    if (state.interrupt != Interrupt::none) return;
    state.interrupt = sigterm_policy::interrupted_by_sigterm(e) ? Interrupt::sigterm : Interrupt::control_c;
}

// One guarded phase: any other exception becomes the failure text and exit
// status 1; an interrupt ends the run (it is told in one line, without a
// traceback, once the run has done what it still does).
template <typename F>
void guarded(const Scope& g, RunState& state, F phase, EnvironmentTouch environment = EnvironmentTouch::untouched) {
    try {
        phase();
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyboardInterrupt)) {
            note_interrupt(g, state, e);
            return;
        }
        if (environment == EnvironmentTouch::touched && !device_verdict(e)) state.crashed = true;
        const core::Handling handling(e);
        state.failure = core::call(g(kProcessException), kSendEmailKeyword, e.value(), Py_False);
        state.status = 1;
    }
}

// Whether a network step may start: not once the run was interrupted (a
// SIGTERM whose interrupt was dropped on its way included); a step that may
// not is noted as skipped.
bool may_start(RunState& state, const char* step) {
    if (state.interrupt == Interrupt::none && sigterm_policy::sigterm_heard()) state.interrupt = Interrupt::sigterm;
    if (state.interrupt == Interrupt::none) return true;
    state.skipped.push_back(step);
    return false;
}

// The one line that ends an interrupted run, with what it skipped; the run
// ends with status 1.
void tell_interrupt(const Scope& g, RunState& state) {
    if (state.interrupt == Interrupt::none) return;
    state.status = 1;
    if (state.interrupt_told) return;
    state.interrupt_told = true;
    py::str cause("The run was interrupted by Control-C");
    if (state.interrupt == Interrupt::sigterm) {
        // a hang-up is taken as SIGTERM is, and named as what it was
        py::object heard = sigterm_policy::heard_signal();
        cause = core::format("The run was sent %S", (heard.is_none() ? py::str("SIGTERM") : py::str(heard)).ptr());
    }
    py::str line = state.skipped.empty() ? core::format("%S: it ends with status 1.", cause.ptr())
                                         : core::format("%S: it ends with status 1, without %s.", cause.ptr(),
                                                        core::listed(state.skipped).c_str());
    core::call_method(g(kLogger), kError, line);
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

// Whether the run makes an archive: it has a run-info and an archive
// directory.
bool archive_asked(py::handle self) {
    return !core::truthy(core::getattr(self, kNoLogdir)) && core::truthy(core::getattr(self, kRuninfoDir)) &&
           core::truthy(core::getattr(self, kArchiveDir));
}

void phases(const Scope& g, py::handle self, RunState& state) {
    guarded(
        g, state,
        [&] {
            core::call_method(self, kLaunchDynamicTopology);
            core::call_method(self, kDoCleanIfRequired);
        },
        EnvironmentTouch::touched);
    guarded(g, state, [&] { core::call_method(self, kTeardownDynamicTopology); }, EnvironmentTouch::touched);
    // The archive is local: an interrupted run still makes it, and one that
    // began is finished unless a second interrupt cuts it.
    const bool results_asked = publishing::results_upload_asked(self);
    if (!results_asked || may_start(state, kResultsUpload)) {
        bool posted = false;
        guarded(g, state, [&] {
            core::call_method(self, kUploadResultsToResultra);
            posted = true;
        });
        // interrupted on its way: the results were not posted
        if (results_asked && !posted && state.interrupt != Interrupt::none) state.skipped.push_back(kResultsUpload);
    } else {
        guarded(g, state, [&] { publishing::ensure_archive_name(self); });
    }
    if (state.interrupt != Interrupt::none && archive_asked(self) &&
        !core::truthy(core::getattr_or(self, kArchiveName, py::none())))
        state.skipped.insert(state.skipped.begin(), kRunArchive);
    if (core::truthy(g(kInternal)) && !core::truthy(core::getattr(self, kNoUpload)) &&
        may_start(state, kLogArchiveUpload))
        guarded(g, state, [&] { state.response = core::call_method(self, kUploadResultsToArkive); });
    core::setattr(self, kCrashed, py::bool_(state.crashed));
    if (!core::truthy(core::getattr(self, kNoMail)) && may_start(state, kReportMail)) {
        try {
            core::call_method(self, kSendReport, state.response, state.failure);
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_KeyboardInterrupt)) {
                note_interrupt(g, state, e);
            } else {
                if (!core::is_ordinary(e)) throw;
                const core::Handling handling(e);
                core::call_method(g(kLogger), kError, py::str("Failed to send email."));
                core::call_method(g(kLogger), kError, core::call(g(kTextOfError), e.value()));
            }
        }
    }
    tell_interrupt(g, state);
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
        const auto hook_back = core::on_scope_exit([&] { state.half_made.give_back(g); });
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
            // A SIGTERM outside the phases ends the run as in them.
            if (!sigterm_policy::interrupted_by_sigterm(e)) throw;
            note_interrupt(g, state, e);
        }
        // A SIGTERM whose interrupt was dropped on its way (by a hook of a
        // fork or a finaliser, which report what they raise and go on) still
        // fails the run: a terminated run is no success.
        if (state.interrupt == Interrupt::none && sigterm_policy::sigterm_heard()) state.interrupt = Interrupt::sigterm;
        tell_interrupt(g, state);
        return py::object(py::int_(state.status));
    });
}

}  // namespace tidyrig::tidyrig_main
