// The proxy as a context: entering starts and connects to the worker server
// process and launches the topology; leaving settles, holds an interactive
// topology until Control-C, asks for the teardown and ends the process. The
// worker server process is ended on every way out, within a bounded wait.
#include <algorithm>
#include <optional>

#include "shared/sigterm_policy.hpp"
#include "tidyrig/rules/network/droppable_answers.hpp"
#include "topology_broker.hpp"

namespace tidyrig::topology_broker {
namespace {

const Name kArgv{"argv"};
const Name kBringupWorkerException{"BringupWorkerException"};
const Name kCause{"__cause__"};
const Name kConnect{"_connect"};
const Name kConnectRetryInterval{"XMLRPC_CONNECT_RETRY_INTERVAL_SEC"};
const Name kDunderEnter{"__enter__"};
const Name kDunderExit{"__exit__"};
const Name kJoin{"join"};
const Name kManagedHandlers{"managed_handlers"};
const Name kMaxConnectRetry{"MAX_XMLRPC_CONNECT_RETRY"};
const Name kNextForkLogfile{"next_fork_logfile"};
const Name kNoConnectionError{"NoConnectionError"};
const Name kPreTeardownSettlingTime{"PRE_TEARDOWN_SETTLING_TIME_SEC"};
const Name kPrint{"print"};
const Name kServerProxy{"ServerProxy"};
const Name kSigtermTaken{"_sigterm_taken"};
const Name kStartServer{"_start_server"};
const Name kTaskLogNamePat{"TASK_LOG_NAME_PAT"};
const Name kTaskid{"taskid"};
const Name kTasklog{"tasklog"};
const Name kTerminate{"terminate"};
const Name kTerminateServer{"_terminate_server"};
const Name kWorkerEndGrace{"WORKER_END_GRACE_SEC"};
const Name kWorkerSelfExitWait{"WORKER_SELF_EXIT_WAIT_SEC"};
const Name kSigint{"SIGINT"};
const Name kWorkerServerDied{"WorkerServerDied"};
const core::Keywords kFlushKeyword{"flush"};
const core::Keywords kTransportKeyword{"transport"};

bool worker_alive(py::handle self) {
    py::object process = core::getattr(self, kSvrProcess);
    return !process.is_none() && core::truthy(core::call_method(process, kIsAlive));
}

double now(const Scope& g) { return core::to_double(core::call_method(g(kTime), kMonotonic)); }

// SIGTERM, a bounded wait, then SIGKILL and the reaping wait.
void end_process(const Scope& g, py::handle process) {
    core::call_method(process, kTerminate);
    core::call_method(process, kJoin, g(kWorkerEndGrace));
    if (core::getattr(process, kExitcode).is_none()) {
        core::call_method(process, kKill);
        core::call_method(process, kJoin);
    }
}

bool requested(py::handle self, const Name& flag) {
    return core::truthy(core::getattr_or(self, flag, py::bool_(false)));
}

// Asks a serving worker to tear its topology down and end, as Control-C at
// the terminal would (the worker has a process group of its own, so it does
// not get the terminal's). In debug mode it shares the terminal's group and
// gets Control-C itself, but not a SIGTERM sent to the tool.
void interrupt_worker(const Scope& g, py::handle self, py::handle process) {
    if (core::truthy(core::getattr(self, kDebug)) && !sigterm_policy::sigterm_heard()) return;
    try {
        core::call_method(g(kOs), kKill, core::getattr(process, kPid), core::getattr(g(kSignal), kSigint));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ProcessLookupError)) throw;
    }
}

// A Control-C or SIGTERM that came while the worker was being ended, raised
// once it has ended.
using KeptInterrupt = std::optional<py::error_already_set>;

// Waits until the process has ended or `deadline` (a time.monotonic() value)
// has passed, by joining on the process's sentinel pipe (not its pidfd, as
// `wait_for_end` does): a process that inherited the pipe (a plug-in's fork)
// keeps it open, and the wait then lasts until the deadline although the
// worker has ended, which is then found ended and not killed. A Control-C or
// SIGTERM meanwhile does not cut the wait short, as the worker would then
// outlive its bound: it is kept for the caller.
void wait_until(const Scope& g, py::handle process, double deadline, KeptInterrupt& kept) {
    while (true) {
        try {
            core::call_method(process, kJoin, py::float_(std::max(0.0, deadline - now(g))));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_KeyboardInterrupt)) throw;
            if (!kept) kept = e;
        }
        if (!core::getattr(process, kExitcode).is_none() || now(g) >= deadline) return;
    }
}

// SIGKILL for a worker that did not end within its bound (`after` says what
// started it, if anything needs saying), and the reaping wait; an error line
// tells it, as what the worker was doing is left half done.
void kill_after_bound(const Scope& g, py::handle process, double bound, const char* after, bool topology,
                      KeptInterrupt& kept) {
    core::call_method(process, kKill);
    while (core::getattr(process, kExitcode).is_none()) {
        try {
            core::call_method(process, kJoin);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_KeyboardInterrupt)) throw;
            if (!kept) kept = e;
        }
    }
    py::str text(topology ? "Bringup worker server (pid {}) did not end within {:g} seconds{} and was killed: its "
                            "topology may still be up."
                          : "Bringup worker server (pid {}) did not end within {:g} seconds{} and was killed.");
    core::call_method(
        g(kLogger), kError,
        core::call_method(text, kFormat, core::getattr(process, kPid), py::float_(bound), py::str(after)));
}

// Ends the worker server process, if any: after its teardown, or while an
// error passes (an interrupt of the tool included). A worker that was asked
// to launch is first asked to tear its topology down, and one that was
// asked for the teardown finishes it; one that was not gets SIGTERM. One
// bound covers it all: WORKER_END_GRACE_SEC after this starts the worker is
// killed, however often the tool is interrupted meanwhile (a worker that is
// tearing down takes SIGTERM for a warning only, so it gets none). An
// interrupt heard meanwhile is raised once the worker has ended.
void end_worker(const Scope& g, py::handle self) {
    py::object process = core::getattr(self, kSvrProcess);
    if (process.is_none() || !core::getattr(process, kExitcode).is_none()) return;
    const double grace = core::to_double(g(kWorkerEndGrace));
    const double deadline = now(g) + grace;
    const bool launched = requested(self, kLaunchRequested);
    KeptInterrupt kept;
    if (!launched)
        core::call_method(process, kTerminate);
    else if (!requested(self, kTeardownRequested))
        interrupt_worker(g, self, process);
    wait_until(g, process, deadline, kept);
    if (core::getattr(process, kExitcode).is_none()) kill_after_bound(g, process, grace, "", launched, kept);
    core::setattr(self, kIsServerStarted, py::bool_(false));
    if (kept) throw *kept;
}

py::object make_client(const Scope& g, py::handle self, py::handle port) {
    py::object url = core::call_method(py::str("http://{}:{}"), kFormat, core::getattr(self, kHostname), port);
    py::list headers;
    headers.append(py::make_tuple(py::handle(kSecretHeader), core::getattr(self, kLinkSecret)));
    return core::call_method(g(kXmlrpcClient), kServerProxy, kTransportKeyword, url,
                             core::droppable_xmlrpc_transport(g.name(), headers));
}

py::object connect(const Scope& g, py::handle self) {
    py::object logger = g(kLogger);
    py::str me(self);
    py::object port = core::getattr(self, kServerport);
    core::call_method(logger, kDebug,
                      core::call_method(py::str("{} trying to connect to Server (host: {}, port: {})"), kFormat, me,
                                        core::getattr(self, kHostname), port));
    const long limit = core::to_long(g(kMaxConnectRetry));
    for (long i = 1; i <= limit; ++i) {
        py::object client = make_client(g, self, port);
        try {
            core::call_method(client, kTestConnection);
            core::call_method(logger, kDebug,
                              core::call_method(py::str("{} is connected on port {}"), kFormat, me, port));
            return client;
        } catch (py::error_already_set& e) {
            // Any error counts as a failed attempt; Control-C ends the wait.
            if (!core::is_ordinary(e)) throw;
        }
        if (i > 5)
            core::call_method(
                g(kWarnings), kWarn,
                core::call_method(
                    py::str("Attempt {} out of {} {} could not connect on port {}.Trying to reconnect in {} sec..."),
                    kFormat, py::int_(i), py::int_(limit), me, port, g(kConnectRetryInterval)));
        core::call_method(g(kTime), kSleep, g(kConnectRetryInterval));
    }
    core::call_method(logger, kError,
                      core::call_method(py::str("{} could not connect to Server (host: {}, port: {})"), kFormat, me,
                                        core::getattr(self, kHostname), port));
    core::raise(core::call(g(kNoConnectionError), port, core::getattr(self, kServerpid)));
}

// `with next_fork_logfile(...)`, as Python runs it: `__exit__` gets the
// error that leaves the block, and a true answer swallows it; an error of
// `__exit__` leaves in its place, that error as its context.
void start_in_task_log(const Scope& g, py::handle self, py::handle taskid) {
    py::object context = core::call_method(core::getattr(g(kManagedHandlers), kTasklog), kNextForkLogfile,
                                           core::call_method(g(kTaskLogNamePat), kFormat, taskid));
    core::call_method(context, kDunderEnter);
    try {
        core::call_method(self, kStartServer);
    } catch (py::error_already_set& e) {
        const core::Handling handling(e);
        if (core::truthy(core::call_method(context, kDunderExit, e.type(), e.value(), trace_of(e)))) return;
        throw;
    }
    core::call_method(context, kDunderExit, py::none(), py::none(), py::none());
}

// A help request is a whole argument: a path that merely holds "-h" is not one.
bool help_requested(const Scope& g) {
    for (auto arg : core::getattr(g(kSys), kArgv)) {
        py::str word(arg);
        if (word.equal(py::str("-h")) || word.equal(py::str("-help")) || word.equal(py::str("--help"))) return true;
    }
    return false;
}

// While the proxy holds a worker, SIGTERM to the tool is handled as
// Control-C is: the run fails, the topology is torn down and the worker ended,
// instead of the tool dying with its worker and cleaners left to themselves.
// The tool may have taken it already for its whole run: then it stays so.
void take_sigterm_for_worker(py::handle self) {
    core::setattr(self, kSigtermTaken, py::bool_(sigterm_policy::take_sigterm()));
}

void give_back_sigterm_after_worker(py::handle self) {
    if (!core::truthy(core::getattr_or(self, kSigtermTaken, py::bool_(false)))) return;
    sigterm_policy::give_back_sigterm();
    core::setattr(self, kSigtermTaken, py::bool_(false));
}

void enter_steps(const Scope& g, const core::ClassCell& cls, py::handle self) {
    core::setattr(self, kLaunchRequested, py::bool_(false));
    core::setattr(self, kTeardownRequested, py::bool_(false));
    take_sigterm_for_worker(self);
    py::object taskid = core::call_method(py::dict(core::getattr(self, kBringupKwargs)), kGet, kTaskid);
    if (core::truthy(taskid))
        start_in_task_log(g, self, taskid);
    else
        core::call_method(self, kStartServer);
    core::setattr(self, kBringupWorker, core::call_method(self, kConnect));
    core::call_method(core::getattr(self, kBringupWorker), kUpdateHelp);
    core::call_method(self, kUpdateHelp);
    core::call_super(cls, self, kDunderEnter);
}

py::object enter(const Scope& g, const core::ClassCell& cls, py::handle self) {
    try {
        enter_steps(g, cls, self);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_EOFError) && core::truthy(core::getattr(self, kBringupKwargs)) && help_requested(g))
            return py::reinterpret_borrow<py::object>(self);
        const core::Handling handling(e);
        // As the error goes on, the guards end the worker, then SIGTERM ends
        // the tool again.
        const auto giving_back = core::on_scope_exit([&] { give_back_sigterm_after_worker(self); });
        const auto ending_worker = core::on_scope_exit([&] { end_worker(g, self); });
        throw;
    }
    return py::reinterpret_borrow<py::object>(self);
}

// Control-C ends the hold and the topology is torn down as usual. A run the
// tool was sent SIGTERM in is no success and waits for no one: it is not
// held, and SIGTERM during the hold goes on as the interrupt it is (the
// worker tears down within its bound and the teardown phase fails).
void hold(const Scope& g) {
    if (sigterm_policy::sigterm_heard()) return;
    core::call(g(kPrint), kFlushKeyword, py::str("*** Press Control-C to take down the testbed."), py::bool_(true));
    try {
        while (true) core::call_method(g(kTime), kSleep, py::int_(1));
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e) && !e.matches(PyExc_KeyboardInterrupt)) throw;
        if (sigterm_policy::interrupted_by_sigterm(e)) throw;
    }
}

// A teardown request that found the worker already gone (it ended its serving
// after a signal) is expected; a teardown that failed in the worker is not.
bool connection_gone(const Scope& g, const py::error_already_set& e) {
    if (e.matches(PyExc_ConnectionError)) return true;
    if (!e.matches(g(kBringupWorkerException))) return false;
    py::object cause = core::getattr(e.value(), kCause);
    return core::check(PyObject_IsInstance(cause.ptr(), PyExc_ConnectionError)) == 1;
}

// A worker that was asked to launch and died on its own (killed by the
// system, a crash in a plug-in's native code) before it tore its topology
// down fails the run, in one line. One that never got to launch (its
// orchestrator could not be built) has no topology.
const char* const kBeforeTeardown = "before the teardown";
const char* const kNotTornDown = "the topology was not torn down";

void raise_if_launched_worker_died(const Scope& g, py::handle self, const char* when, const char* outcome) {
    py::object process = core::getattr(self, kSvrProcess);
    // one the proxy ended itself (after a failed entry) is no death to tell
    const bool ended_by_proxy = !core::truthy(core::getattr_or(self, kIsServerStarted, py::bool_(false)));
    if (!process.is_none() && requested(self, kLaunchRequested) && !ended_by_proxy)
        raise_if_died(g, process, when, outcome);
}

py::object exit_steps(const Scope& g, const core::ClassCell& cls, py::handle self, py::handle type, py::handle value,
                      py::handle trace) {
    if (!core::truthy(core::getattr(self, kHelp))) core::call_method(g(kTime), kSleep, g(kPreTeardownSettlingTime));
    py::object answer = py::bool_(false);
    if (!worker_alive(self)) {
        raise_if_launched_worker_died(g, self, kBeforeTeardown, kNotTornDown);
        return answer;
    }
    if (core::truthy(core::getattr(self, kInteractive)) && !core::truthy(core::getattr(self, kHelp)) &&
        core::truthy(core::getattr(self, kLogicalDevices)))
        hold(g);
    py::object logger = g(kLogger);
    try {
        answer = core::call_super(cls, self, kDunderExit, type, value, trace);
        // no request is made to a worker that has ended meanwhile
        if (!requested(self, kTeardownRequested)) raise_if_launched_worker_died(g, self, kBeforeTeardown, kNotTornDown);
        core::call_method(self, kTerminateServer);
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e) || e.matches(g(kWorkerServerDied))) throw;
        const core::Handling handling(e);
        if (connection_gone(g, e)) {
            // The worker closed the link: it stopped serving after a signal,
            // having torn its topology down, or it died.
            wait_for_end(g, core::getattr(self, kSvrProcess), core::to_double(g(kWorkerSelfExitWait)));
            // a refused request never reached it: it died before the teardown
            const bool refused = e.matches(PyExc_ConnectionRefusedError) ||
                                 core::check(PyObject_IsInstance(core::getattr(e.value(), kCause).ptr(),
                                                                 PyExc_ConnectionRefusedError)) == 1;
            if (requested(self, kTeardownRequested) && !refused)
                raise_if_launched_worker_died(g, self, "during the teardown", "its topology may still be up");
            else
                raise_if_launched_worker_died(g, self, kBeforeTeardown, kNotTornDown);
            core::call_method(logger, kDebug, py::str("Reconnect attempt has been refused as expected."));
        } else if (e.matches(g(kBringupWorkerException))) {
            core::call_method(
                logger, kError,
                core::call_method(py::str("Bringup worker could not tear down the topology : {}"), kFormat, e.value()));
            throw;
        } else {
            core::call_method(logger, kDebug,
                              core::call_method(py::str("Unexpected exception occurred: {}"), kFormat, e.value()));
            throw;
        }
    }
    end_worker(g, self);
    return answer;
}

py::object exit(const Scope& g, const core::ClassCell& cls, py::handle self, py::handle type, py::handle value,
                py::handle trace) {
    // The SIGTERM handler is given back on every way out, after the worker
    // was ended.
    const auto giving_back = core::on_scope_exit([&] { give_back_sigterm_after_worker(self); });
    // The steps end the worker; a failed one leaves it to this guard.
    auto ending_worker = core::on_scope_exit([&] { end_worker(g, self); });
    py::object answer = ending_worker.run([&] { return exit_steps(g, cls, self, type, value, trace); });
    ending_worker.dismiss();
    return answer;
}

void terminate(const Scope& g, py::handle self) {
    py::object pid = core::getattr(self, kServerpid);
    py::object logger = g(kLogger);
    core::call_method(logger, kDebug, core::format("Terminate server invoked on pid %S", pid.ptr()));
    try {
        py::object process = core::getattr(self, kSvrProcess);
        // A worker that answered the teardown request is leaving: a signal now
        // would only alarm it.
        if (requested(self, kTeardownRequested)) core::call_method(process, kJoin, g(kWorkerSelfExitWait));
        if (core::getattr(process, kExitcode).is_none()) end_process(g, process);
        core::call_method(logger, kDebug, core::format("Bringup worker server (pid %S) terminated.", pid.ptr()));
        core::setattr(self, kIsServerStarted, py::bool_(false));
    } catch (py::error_already_set& e) {
        const core::Handling handling(e);
        core::call_method(
            logger, kException,
            core::format("Bringup worker server (pid %S) could not be terminated... caught error:", pid.ptr()));
        throw;
    }
}

}  // namespace

void add_context_members(const Scope& g, const core::ClassCell& cls, py::dict& ns) {
    const std::string mod = g.name();
    ns["_terminate_server"] = core::method(
        {mod, "BringUp._terminate_server", "self",
         "Ends the worker server process (a bounded wait when it was asked to tear down, SIGTERM, a bounded\n"
         "wait, then SIGKILL) and reaps it."},
        [g](py::handle self) { terminate(g, self); });
    ns["_connect"] = core::method(
        {mod, "BringUp._connect", "self", "Connects an XML-RPC client to the worker server, with retries."},
        [g](py::handle self) { return connect(g, self); });
    ns["__enter__"] =
        core::method({mod, "BringUp.__enter__", "self",
                      "Starts the worker server process, connects, gathers help and launches the topology."},
                     [g, cls](py::handle self) { return enter(g, cls, self); });
    ns["__exit__"] =
        core::method({mod, "BringUp.__exit__", "self, type, value, traceback",
                      "Settles, holds an interactive topology until Control-C, tears it down and ends the worker."},
                     [g, cls](py::handle self, py::handle type, py::handle value, py::handle trace) {
                         return exit(g, cls, self, type, value, trace);
                     });
}

// Registered when a worker starts: a main process that ends without leaving
// the proxy still ends its worker instead of waiting for it.
void add_exit_hook(const Scope& g) {
    g.set("_end_worker_at_exit",
          core::function({g.name(), "_end_worker_at_exit", "process, owner_pid",
                          "Ends a worker server process still running when the main process ends."},
                         [g](py::handle process, py::handle owner_pid) {
                             if (!core::call_method(g(kOs), kGetpid).equal(owner_pid)) return;
                             if (!core::getattr(process, kExitcode).is_none()) return;
                             if (!core::truthy(core::call_method(process, kIsAlive))) return;
                             const double grace = core::to_double(g(kWorkerEndGrace));
                             KeptInterrupt kept;
                             core::call_method(process, kTerminate);
                             wait_until(g, process, now(g) + grace, kept);
                             if (core::getattr(process, kExitcode).is_none())
                                 kill_after_bound(g, process, grace, " of SIGTERM at the tool's exit", true, kept);
                             if (kept) throw *kept;
                         }));
}

}  // namespace tidyrig::topology_broker
