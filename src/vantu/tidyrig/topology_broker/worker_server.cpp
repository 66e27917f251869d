// Starting the worker server process (main process side: fork and poll the
// shared port cell) and its entry (child side: bind, build the orchestrator,
// publish the port, serve). The link is checked: every request must carry the
// run's secret, made before the fork and known only to the two processes.
#include <sys/prctl.h>

#include <csignal>

#include "topology_broker.hpp"

namespace tidyrig::topology_broker {
namespace {

// An HTTP header name carries the secret; its value never appears in a log
// line, an error text or a command line.
const char* const kSecretHeader = "X-Bringup-Link-Secret";
constexpr Py_ssize_t kMaxRefusedBody = 1 << 20;

// The handler of one HTTP request: without the run's secret the answer is 403.
py::object make_request_handler(const Scope& g) {
    const std::string mod = g.name();
    py::object base = g("SimpleXMLRPCRequestHandler");
    const auto cls = core::class_cell();
    py::dict ns;
    ns["rpc_paths"] = py::make_tuple("/RPC2");
    ns["do_POST"] = core::method({mod, "RequestHandler.do_POST", "self"}, [g, cls](py::handle self) {
        py::object expected = self.attr("server").attr("link_secret");
        py::object given = self.attr("headers").attr("get")(kSecretHeader, "");
        if (core::truthy(g("hmac").attr("compare_digest")(py::str(given).attr("encode")(), expected.attr("encode")())))
            return g("super")(*cls, self).attr("do_POST")();
        // Drain a small body so that the client reads the answer, not a reset.
        py::object length = self.attr("headers").attr("get")("content-length", "0");
        Py_ssize_t n = 0;
        try {
            n = py::int_(length).cast<Py_ssize_t>();
        } catch (py::error_already_set& e) {
            if (!core::is_ordinary(e)) throw;
            n = 0;
        }
        if (n > 0 && n <= kMaxRefusedBody) self.attr("rfile").attr("read")(n);
        self.attr("send_response")(403);
        self.attr("send_header")("Content-length", "0");
        self.attr("end_headers")();
        self.attr("close_connection") = py::bool_(true);
        return py::object(py::none());
    });
    *cls = core::make_class(mod, "RequestHandler", py::make_tuple(base), ns, py::type::of(base));
    return *cls;
}

py::tuple started_values(py::handle self) {
    return py::make_tuple(self.attr("_serverpid"), self.attr("_serverport"), self.attr("_hostname"));
}

bool child_alive(py::handle self) { return core::truthy(self.attr("_svr_process").attr("is_alive")()); }

// Polls the shared port cell until the child publishes its port or its
// failure. Without debug mode the wait is bounded; in debug mode it has no
// limit (the user may sit in the debugger inside the child) but ends when
// the child has died without publishing.
void wait_for_port(const Scope& g, py::handle self) {
    const py::object interval = g("XMLRPC_SERVER_PORT_ALLOCATED_CHECK_INTERVAL_SEC");
    const long limit = g("MAX_XMLRPC_SERVER_PORT_ALLOCATED_CHECK_ATTEMPTS").cast<long>();
    long attempt = 1;
    while (true) {
        if (self.attr("_serverport").cast<long>() != 0) return;
        if (core::truthy(self.attr("debug"))) {
            if (!child_alive(self) && self.attr("_serverport").cast<long>() == 0) {
                g("logger").attr("error")("Bringup worker server ended before it published its port.");
                core::raise(g("ServerNotStarted")());
            }
            g("time").attr("sleep")(interval);
            continue;
        }
        if (attempt > 5)
            g("warnings")
                .attr("warn")(py::str("Attempt {} out of {} to launch bringup worker server").format(attempt, limit));
        g("time").attr("sleep")(interval);
        attempt += 1;
        if (attempt > limit) {
            g("logger").attr("error")(
                py::str("Bringup worker server could not start after {} attempts.").format(limit));
            core::raise(g("ServerNotStarted")());
        }
    }
}

py::object start_server(const Scope& g, py::handle self) {
    if (core::truthy(self.attr("_isserverstarted"))) {
        g("warnings")
            .attr("warn")(
                core::percent("Server has already been started with pid %s.", py::make_tuple(self.attr("_serverpid"))));
        return started_values(self);
    }
    self.attr("_isserverstarted") = py::bool_(true);
    // Made per run, before the fork: the child inherits it in memory.
    self.attr("_link_secret") = g("secrets").attr("token_hex")(32);
    self.attr("_main_pid") = g("os").attr("getpid")();
    py::object process = g("fork_context").attr("Process")(py::arg("target") = self.attr("_run_server"));
    self.attr("_svr_process") = process;
    process.attr("start")();
    g("atexit").attr("register")(g("_end_worker_at_exit"), process, self.attr("_main_pid"));
    wait_for_port(g, self);
    if (py::object(self.attr("_serverport")).equal(g("BRINGUP_OBJ_INSTANTIATE_FAILED_PORT")))
        core::raise(g("FailedToCreateBringupWorker")());
    self.attr("_serverpid") = process.attr("pid");
    g("logger").attr("debug")(py::str("Bringup worker server has been started on host {} with pid {}")
                                  .format(self.attr("_hostname"), self.attr("_serverpid")));
    g("logger").attr("debug")(
        core::percent("Bringup worker server has been invoked from pid %s", py::make_tuple(g("os").attr("getpid")())));
    return started_values(self);
}

// The worker must not outlive the tool: when the main process dies without
// leaving the proxy, the kernel sends the child SIGTERM, which tears its
// topology down like any other guarded signal.
void follow_parent(const Scope& g, py::handle self) {
    // The main process's own SIGTERM handling is not the worker's.
    g("signal").attr("signal")(g("signal").attr("SIGTERM"), g("signal").attr("SIG_DFL"));
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) return;
    // The main process may have died before the request was made.
    if (!g("os").attr("getppid")().equal(py::object(self.attr("_main_pid")))) g("os").attr("_exit")(1);
}

py::object build_orchestrator(const Scope& g, py::handle self) {
    py::object base = g("BringUpBase");
    py::dict kwargs;
    kwargs["clean_config"] = base.attr("clean_config");
    kwargs["bringup_clean_config"] = base.attr("bringup_clean_config");
    kwargs["bringup_log_level"] = py::str(self.attr("bringup_log_level"));
    for (auto item : py::reinterpret_borrow<py::dict>(self.attr("bringup_kwargs"))) kwargs[item.first] = item.second;
    return self.attr("bring_up_class")(*py::tuple(self.attr("bringup_args")), **kwargs);
}

py::object run_server(const Scope& g, py::handle self) {
    follow_parent(g, self);
    py::object handler = make_request_handler(g);
    g.set("debug", self.attr("debug"));
    if (core::truthy(self.attr("debug"))) g("sys").attr("stdin") = g("builtins").attr("open")("/dev/stdin");
    g("logger").attr("debug")("Starting bringup worker XML-RPC server-------------------");
    py::object server = g("SimpleXMLRPCServer")(
        py::make_tuple(self.attr("_hostname"), g("REQUEST_KERNEL_TO_ALLOCATE_PORT")),
        py::arg("requestHandler") = handler, py::arg("allow_none") = true, py::arg("logRequests") = 0);
    server.attr("link_secret") = self.attr("_link_secret");
    server.attr("handle_error") = g("types").attr("MethodType")(g("_handle_request_error"), server);
    py::object loop = g("types").attr("MethodType")(g("serve_forever"), server);
    py::setattr(server, loop.attr("__name__"), loop);
    g("bringup_server_instance").attr("append")(server);
    server.attr("register_introspection_functions")();
    py::object orchestrator;
    try {
        orchestrator = build_orchestrator(g, self);
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
        {
            const core::Handling handling(e);
            if (core::truthy(self.attr("debug"))) g("pdb").attr("post_mortem")(e.trace());
            self.attr("_serverport") = g("BRINGUP_OBJ_INSTANTIATE_FAILED_PORT");
        }
        throw;
    }
    server.attr("register_instance")(orchestrator);
    self.attr("_serverport") = server.attr("server_address")[py::int_(1)];
    g("logger").attr("debug")(core::percent("Bringup worker server (port %s) ready to receive requests------------",
                                            py::make_tuple(self.attr("_serverport"))));
    server.attr("serve_forever")();
    return py::none();
}

}  // namespace

void add_server_members(const Scope& g, py::dict& ns) {
    const std::string mod = g.name();
    ns["_start_server"] = core::method(
        {mod, "BringUp._start_server", "self",
         "Forks the worker server process and waits until it publishes its port; returns (pid, port, host)."},
        [g](py::handle self) { return start_server(g, self); });
    ns["_run_server"] =
        core::method({mod, "BringUp._run_server", "self",
                      "Entry of the worker server process: builds and serves the orchestrator until asked to stop."},
                     [g](py::handle self) { return run_server(g, self); });
}

py::object secret_header_name() { return py::str(kSecretHeader); }

}  // namespace tidyrig::topology_broker
