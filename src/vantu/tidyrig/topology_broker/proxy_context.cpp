// The proxy as a context: entering starts and connects to the worker server
// process and launches the topology; leaving settles, holds an interactive
// topology until Control-C, asks for the teardown and ends the process. The
// worker server process is ended on every road out, within a bounded wait.
#include "topology_broker.hpp"

namespace tidyrig::topology_broker {
namespace {

bool worker_alive(py::handle self) {
    py::object process = self.attr("_svr_process");
    return !process.is_none() && core::truthy(process.attr("is_alive")());
}

// SIGTERM, a bounded wait, then SIGKILL and the reaping wait.
void end_process(const Scope& g, py::handle process) {
    process.attr("terminate")();
    process.attr("join")(g("WORKER_END_GRACE_SEC"));
    if (process.attr("exitcode").is_none()) {
        process.attr("kill")();
        process.attr("join")();
    }
}

// Ends the worker server process, if any, while an error passes.
void end_worker_quietly(const Scope& g, py::handle self) {
    py::object process = self.attr("_svr_process");
    if (process.is_none() || !process.attr("exitcode").is_none()) return;
    end_process(g, process);
    self.attr("_isserverstarted") = py::bool_(false);
}

py::object make_client(const Scope& g, py::handle self, py::handle port) {
    py::str url = py::str("http://{}:{}").format(self.attr("_hostname"), port);
    py::list headers;
    headers.append(py::make_tuple(secret_header_name(), self.attr("_link_secret")));
    return g("xmlrpc_client").attr("ServerProxy")(url, py::arg("headers") = headers);
}

py::object connect(const Scope& g, py::handle self) {
    py::object logger = g("logger");
    py::str me(self);
    py::object port = self.attr("_serverport");
    logger.attr("debug")(
        py::str("{} trying to connect to Server (host: {}, port: {})").format(me, self.attr("_hostname"), port));
    const long limit = g("MAX_XMLRPC_CONNECT_RETRY").cast<long>();
    for (long i = 1; i <= limit; ++i) {
        py::object client = make_client(g, self, port);
        try {
            client.attr("test_connection")();
            logger.attr("debug")(py::str("{} is connected on port {}").format(me, port));
            return client;
        } catch (py::error_already_set&) {
            // Any failure at all counts as a failed attempt.
        }
        if (i > 5)
            g("warnings")
                .attr("warn")(
                    py::str("Attempt {} out of {} {} could not connect on port {}.Trying to reconnect in {} sec...")
                        .format(i, limit, me, port, g("XMLRPC_CONNECT_RETRY_INTERVAL_SEC")));
        g("time").attr("sleep")(g("XMLRPC_CONNECT_RETRY_INTERVAL_SEC"));
    }
    logger.attr("error")(
        py::str("{} could not connect to Server (host: {}, port: {})").format(me, self.attr("_hostname"), port));
    core::raise(g("NoConnectionError")(port, self.attr("_serverpid")));
}

void start_in_task_log(const Scope& g, py::handle self, py::handle taskid) {
    py::object context =
        g("managed_handlers").attr("tasklog").attr("next_fork_logfile")(g("TASK_LOG_NAME_PAT").attr("format")(taskid));
    context.attr("__enter__")();
    try {
        self.attr("_start_server")();
    } catch (py::error_already_set& e) {
        const core::Handling handling(e);
        context.attr("__exit__")(e.type(), e.value(), e.trace());
        throw;
    }
    context.attr("__exit__")(py::none(), py::none(), py::none());
}

// A help request is a whole argument: a path that merely holds "-h" is not one.
bool help_requested(const Scope& g) {
    for (auto arg : g("sys").attr("argv")) {
        py::str word(arg);
        if (word.equal(py::str("-h")) || word.equal(py::str("-help")) || word.equal(py::str("--help"))) return true;
    }
    return false;
}

// While the proxy holds a worker, SIGTERM to the tool takes the road of
// Control-C: the run fails, the topology is torn down and the worker ended,
// instead of the tool dying with its worker and cleaners left to themselves.
void take_sigterm(const Scope& g, py::handle self) {
    py::object signal = g("signal");
    py::object term = signal.attr("SIGTERM");
    if (!signal.attr("getsignal")(term).is(signal.attr("SIG_DFL"))) return;
    signal.attr("signal")(term, g("_interrupt_on_sigterm"));
    self.attr("_sigterm_taken") = py::bool_(true);
}

void give_back_sigterm(const Scope& g, py::handle self) {
    if (!core::truthy(core::getattr_or(self, "_sigterm_taken", py::bool_(false)))) return;
    py::object signal = g("signal");
    py::object term = signal.attr("SIGTERM");
    if (signal.attr("getsignal")(term).is(g("_interrupt_on_sigterm")))
        signal.attr("signal")(term, signal.attr("SIG_DFL"));
    self.attr("_sigterm_taken") = py::bool_(false);
}

void enter_steps(const Scope& g, const core::ClassCell& cls, py::handle self) {
    take_sigterm(g, self);
    py::object taskid = py::dict(self.attr("bringup_kwargs")).attr("get")("taskid");
    if (core::truthy(taskid))
        start_in_task_log(g, self, taskid);
    else
        self.attr("_start_server")();
    self.attr("bringup_worker") = self.attr("_connect")();
    self.attr("bringup_worker").attr("update_help")();
    self.attr("update_help")();
    g("super")(*cls, self).attr("__enter__")();
}

py::object enter(const Scope& g, const core::ClassCell& cls, py::handle self) {
    try {
        enter_steps(g, cls, self);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_EOFError) && core::truthy(self.attr("bringup_kwargs")) && help_requested(g))
            return py::reinterpret_borrow<py::object>(self);
        const core::Handling handling(e);
        end_worker_quietly(g, self);
        throw;
    }
    return py::reinterpret_borrow<py::object>(self);
}

void hold(const Scope& g) {
    py::print("*** Press Control-C to take down the testbed.", py::arg("flush") = true);
    try {
        while (true) g("time").attr("sleep")(1);
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e) && !e.matches(PyExc_KeyboardInterrupt)) throw;
    }
}

// A teardown request that found the worker already gone (it ended its serving
// after a signal) is expected; a teardown that failed in the worker is not.
bool connection_gone(const Scope& g, const py::error_already_set& e) {
    if (e.matches(PyExc_ConnectionError)) return true;
    if (!e.matches(g("BringupWorkerException"))) return false;
    py::object cause = e.value().attr("__cause__");
    return PyObject_IsInstance(cause.ptr(), PyExc_ConnectionError) == 1;
}

py::object exit_steps(const Scope& g, const core::ClassCell& cls, py::handle self, py::handle type, py::handle value,
                      py::handle trace) {
    if (!core::truthy(self.attr("help"))) g("time").attr("sleep")(g("PRE_TEARDOWN_SETTLING_TIME_SEC"));
    py::object answer = py::bool_(false);
    if (!worker_alive(self)) return answer;
    if (core::truthy(self.attr("interactive")) && !core::truthy(self.attr("help")) &&
        core::truthy(self.attr("logical_devices")))
        hold(g);
    py::object logger = g("logger");
    try {
        answer = g("super")(*cls, self).attr("__exit__")(type, value, trace);
        self.attr("_terminate_server")();
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
        const core::Handling handling(e);
        if (connection_gone(g, e)) {
            logger.attr("debug")("Reconnect attempt has been refused as expected.");
        } else if (e.matches(g("BringupWorkerException"))) {
            logger.attr("error")(py::str("Bringup worker could not tear down the topology : {}").format(e.value()));
            end_worker_quietly(g, self);
            throw;
        } else {
            logger.attr("debug")(py::str("Unexpected exception occurred: {}").format(e.value()));
            throw;
        }
    }
    end_worker_quietly(g, self);
    return answer;
}

py::object exit(const Scope& g, const core::ClassCell& cls, py::handle self, py::handle type, py::handle value,
                py::handle trace) {
    py::object answer;
    try {
        answer = exit_steps(g, cls, self, type, value, trace);
    } catch (py::error_already_set& e) {
        const core::Handling handling(e);
        end_worker_quietly(g, self);
        give_back_sigterm(g, self);
        throw;
    }
    give_back_sigterm(g, self);
    return answer;
}

void terminate(const Scope& g, py::handle self) {
    py::object pid = self.attr("_serverpid");
    py::object logger = g("logger");
    logger.attr("debug")(core::percent("Terminate server invoked on pid %s", py::make_tuple(pid)));
    try {
        end_process(g, self.attr("_svr_process"));
        logger.attr("debug")(core::percent("Bringup worker server (pid %s) terminated.", py::make_tuple(pid)));
        self.attr("_isserverstarted") = py::bool_(false);
    } catch (py::error_already_set& e) {
        const core::Handling handling(e);
        logger.attr("exception")(core::percent(
            "Bringup worker server (pid %s) could not be terminated... caught error:", py::make_tuple(pid)));
        throw;
    }
}

}  // namespace

void add_context_members(const Scope& g, const core::ClassCell& cls, py::dict& ns) {
    const std::string mod = g.name();
    ns["_terminate_server"] =
        core::method({mod, "BringUp._terminate_server", "self",
                      "Ends the worker server process (SIGTERM, a bounded wait, then SIGKILL) and reaps it."},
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
    g.set("_interrupt_on_sigterm",
          core::function({g.name(), "_interrupt_on_sigterm", "signum, frame",
                          "Turns SIGTERM into a keyboard interrupt while a worker server process runs."},
                         [](py::handle, py::handle) { core::raise(py::handle(PyExc_KeyboardInterrupt)()); }));
    g.set("_end_worker_at_exit",
          core::function({g.name(), "_end_worker_at_exit", "process, owner_pid",
                          "Ends a worker server process still running when the main process ends."},
                         [g](py::handle process, py::handle owner_pid) {
                             if (!g("os").attr("getpid")().equal(owner_pid)) return;
                             if (!process.attr("exitcode").is_none()) return;
                             if (!core::truthy(process.attr("is_alive")())) return;
                             end_process(g, process);
                         }));
}

}  // namespace tidyrig::topology_broker
