// Starting the worker server process (main process side: fork and poll the
// shared port cell) and its entry (child side: bind, build the orchestrator,
// publish the port, serve). The link is checked: every request must carry the
// run's secret, made before the fork and known only to the two processes.
#include <sys/prctl.h>

#include <csignal>

#include "topology_broker.hpp"

namespace tidyrig::topology_broker {
namespace {

// Bound on the body drained from a refused request: 1 << 20 is 1048576 bytes, so a claimed length
// of 2048 is read, while 2000000 is not read at all.
constexpr Py_ssize_t kMaxRefusedBody = 1 << 20;

// Value the child stores in the shared port cell when the orchestrator cannot be built;
// start_server compares the published port against it to tell failure from success.
const Name kBringupObjInstantiateFailedPort{"BRINGUP_OBJ_INSTANTIATE_FAILED_PORT"};
const Name kBuiltins{"builtins"};
const Name kCloseConnection{"close_connection"};
const Name kCompareDigest{"compare_digest"};
const Name kContentLength{"content-length"};
const Name kDoPost{"do_POST"};
const Name kEncode{"encode"};
const Name kEndHeaders{"end_headers"};
const Name kExit{"_exit"};
const Name kFailedToCreateBringupWorker{"FailedToCreateBringupWorker"};
const Name kGetppid{"getppid"};
const Name kHandleRequestError{"_handle_request_error"};
const Name kHeaders{"headers"};
const Name kHmac{"hmac"};
const Name kMainPid{"_main_pid"};
const Name kMaxPortChecks{"MAX_XMLRPC_SERVER_PORT_ALLOCATED_CHECK_ATTEMPTS"};
const Name kMethodType{"MethodType"};
const Name kOpen{"open"};
const Name kPid{"pid"};
const Name kPortCheckInterval{"XMLRPC_SERVER_PORT_ALLOCATED_CHECK_INTERVAL_SEC"};
const Name kProcess{"Process"};
const Name kRead{"read"};
const Name kRegisterInstance{"register_instance"};
const Name kRegisterIntrospectionFunctions{"register_introspection_functions"};
const Name kRfile{"rfile"};
const Name kRunServer{"_run_server"};
const Name kSecrets{"secrets"};
const Name kSimpleXMLRPCRequestHandler{"SimpleXMLRPCRequestHandler"};
const Name kSendHeader{"send_header"};
const Name kSendResponse{"send_response"};
const Name kServeForever{"serve_forever"};
const Name kServer{"server"};
const Name kServerAddress{"server_address"};
const Name kServerLinkSecret{"link_secret"};
const Name kServerNotStarted{"ServerNotStarted"};
const Name kStart{"start"};
const Name kStdin{"stdin"};
const Name kTokenHex{"token_hex"};
const Name kTypes{"types"};
const core::Keywords kTargetKeyword{"target"};
// Keyword names for the server constructor: request handler, allow_none, logRequests;
// bind_and_activate keeps its default, so the constructor binds and listens itself.
const core::Keywords kServerKeywords{"requestHandler", "allow_none", "logRequests"};

// The handler of one HTTP request: without the run's secret the answer is 403.
py::object make_request_handler(const Scope& g) {
    const std::string mod = g.name();
    py::object base = g(kSimpleXMLRPCRequestHandler);
    // The cell is filled only after make_class below, so that do_POST, captured before the class
    // exists, can still pass it to call_super.
    const auto cls = core::class_cell();
    py::dict ns;
    // Only the /RPC2 path is served by the base handler.
    ns["rpc_paths"] = py::make_tuple("/RPC2");
    ns["do_POST"] = core::method({mod, "RequestHandler.do_POST", "self"}, [g, cls](py::handle self) {
        py::object expected = core::getattr(core::getattr(self, kServer), kServerLinkSecret);
        // A request without the secret header is compared as empty text, so the comparison always
        // runs.
        py::object given = core::call_method(core::getattr(self, kHeaders), kGet, kSecretHeader, py::str(""));
        // Both sides are encoded to bytes because compare_digest needs two values of the same
        // kind; it also takes no less time when the mismatch comes early.
        py::object given_bytes = core::call_method(py::str(given), kEncode);
        if (core::truthy(
                core::call_method(g(kHmac), kCompareDigest, given_bytes, core::call_method(expected, kEncode))))
            return core::call_super(cls, self, kDoPost);
        // Drain a small body so that the client reads the answer, not a reset.
        py::object length = core::call_method(core::getattr(self, kHeaders), kGet, kContentLength, py::str("0"));
        Py_ssize_t n = 0;
        try {
            // A non-numeric length such as "abc" fails the conversion and counts as 0, so nothing
            // is read.
            n = py::int_(length).cast<Py_ssize_t>();
        } catch (py::error_already_set& e) {
            if (!core::is_ordinary(e)) throw;
            n = 0;
        }
        // A zero, negative or over-limit length drains nothing; only a length from 1 to
        // kMaxRefusedBody is read off the socket.
        if (n > 0 && n <= kMaxRefusedBody) core::call_method(core::getattr(self, kRfile), kRead, py::int_(n));
        core::call_method(self, kSendResponse, py::int_(403));
        core::call_method(self, kSendHeader, py::str("Content-length"), py::str("0"));
        core::call_method(self, kEndHeaders);
        // The connection is closed after this empty 403, so the handler does not wait for a
        // further request on it.
        core::setattr(self, kCloseConnection, py::bool_(true));
        return core::none();
    });
    *cls = core::make_class(mod, "RequestHandler", py::make_tuple(base), ns, py::type::of(base));
    return *cls;
}

// Same tuple (pid, port, host) for a first start and for a repeated call.
py::tuple started_values(py::handle self) {
    return py::make_tuple(core::getattr(self, kServerpid), core::getattr(self, kServerport),
                          core::getattr(self, kHostname));
}

bool child_alive(py::handle self) {
    return core::truthy(core::call_method(core::getattr(self, kSvrProcess), kIsAlive));
}

// The cell holds 0 until the child publishes a port or the failure value.
long published_port(py::handle self) { return core::getattr(self, kServerport).cast<long>(); }

// Polls the shared port cell until the child publishes its port or its
// failure. Without debug mode the wait is bounded; in debug mode it has no
// limit (the user may sit in the debugger inside the child) but ends when
// the child has died without publishing.
void wait_for_port(const Scope& g, py::handle self) {
    // Example with limit 10: checks run at attempts 1 to 10, each followed by a sleep; after the
    // tenth sleep attempt becomes 11 and ServerNotStarted is raised. Warnings start at the sixth
    // check.
    const py::object interval = g(kPortCheckInterval);
    const long limit = g(kMaxPortChecks).cast<long>();
    long attempt = 1;
    while (true) {
        if (published_port(self) != 0) return;
        if (core::truthy(core::getattr(self, kDebug))) {
            // The port is read again after the liveness check, because the child may publish and
            // then end between the first read and that check.
            if (!child_alive(self) && published_port(self) == 0) {
                core::call_method(g(kLogger), kError,
                                  py::str("Bringup worker server ended before it published its port."));
                core::raise(core::call(g(kServerNotStarted)));
            }
            core::call_method(g(kTime), kSleep, interval);
            continue;
        }
        if (attempt > 5)
            core::call_method(g(kWarnings), kWarn,
                              core::call_method(py::str("Attempt {} out of {} to launch bringup worker server"),
                                                kFormat, py::int_(attempt), py::int_(limit)));
        core::call_method(g(kTime), kSleep, interval);
        attempt += 1;
        if (attempt > limit) {
            core::call_method(g(kLogger), kError,
                              core::call_method(py::str("Bringup worker server could not start after {} attempts."),
                                                kFormat, py::int_(limit)));
            core::raise(core::call(g(kServerNotStarted)));
        }
    }
}

py::object start_server(const Scope& g, py::handle self) {
    // A second call forks nothing: it warns and hands back the values stored by the first start.
    if (core::truthy(core::getattr(self, kIsServerStarted))) {
        core::call_method(
            g(kWarnings), kWarn,
            core::format("Server has already been started with pid %S.", core::getattr(self, kServerpid).ptr()));
        return started_values(self);
    }
    // Marked started before the fork, so a failure further down still leaves the flag set.
    core::setattr(self, kIsServerStarted, py::bool_(true));
    // Made per run, before the fork: the child inherits it in memory.
    core::setattr(self, kLinkSecret, core::call_method(g(kSecrets), kTokenHex, py::int_(32)));
    // Recorded before the fork so that the child can compare it with its own parent pid in
    // follow_parent.
    core::setattr(self, kMainPid, core::call_method(g(kOs), kGetpid));
    // The fork context gives the child a copy of self, with the link secret and main pid already
    // set.
    py::object process = core::call_method(g(kForkContext), kProcess, kTargetKeyword, core::getattr(self, kRunServer));
    core::setattr(self, kSvrProcess, process);
    core::call_method(process, kStart);
    // The exit hook gets the process and the main pid, so it can tell at exit whether it runs in
    // the process that started the worker.
    core::call_method(g(kAtexit), kRegister, g(kEndWorkerAtExit), process, core::getattr(self, kMainPid));
    wait_for_port(g, self);
    // Reached only once the cell is non-zero; on this failure kServerpid is left as it was.
    if (core::getattr(self, kServerport).equal(g(kBringupObjInstantiateFailedPort)))
        core::raise(core::call(g(kFailedToCreateBringupWorker)));
    core::setattr(self, kServerpid, core::getattr(process, kPid));
    core::call_method(g(kLogger), kDebug,
                      core::call_method(py::str("Bringup worker server has been started on host {} with pid {}"),
                                        kFormat, core::getattr(self, kHostname), core::getattr(self, kServerpid)));
    core::call_method(
        g(kLogger), kDebug,
        core::format("Bringup worker server has been invoked from pid %S", core::call_method(g(kOs), kGetpid).ptr()));
    return started_values(self);
}

// The worker must not outlive the tool: when the main process dies without
// leaving the proxy, the kernel sends the child SIGTERM, which tears its
// topology down like any other guarded signal.
void follow_parent(const Scope& g, py::handle self) {
    // The main process's own SIGTERM handling is not the worker's.
    core::call_method(g(kSignal), kSignal, core::getattr(g(kSignal), kSigterm), core::getattr(g(kSignal), kSigDfl));
    // Asks the kernel to send this process SIGTERM when its parent dies; if the request fails, the
    // function returns without the parent check below.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) return;
    // The main process may have died before the request was made.
    if (!core::call_method(g(kOs), kGetppid).equal(core::getattr(self, kMainPid)))
        core::call_method(g(kOs), kExit, py::int_(1));
}

void set_item(py::dict& d, const Name& key, py::handle value) {
    core::check(PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()));
}

py::object build_orchestrator(const Scope& g, py::handle self) {
    py::object base = g(kBringUpBase);
    py::dict kwargs;
    set_item(kwargs, kCleanConfig, core::getattr(base, kCleanConfig));
    set_item(kwargs, kBringupCleanConfig, core::getattr(base, kBringupCleanConfig));
    set_item(kwargs, kBringupLogLevel, py::str(core::getattr(self, kBringupLogLevel)));
    // The caller's keyword arguments are added last, so on a duplicate key they replace the three
    // values set above.
    for (auto item : py::reinterpret_borrow<py::dict>(core::getattr(self, kBringupKwargs)))
        core::check(PyDict_SetItem(kwargs.ptr(), item.first.ptr(), item.second.ptr()));
    py::tuple args(core::getattr(self, kBringupArgs));
    return core::detail::checked(PyObject_Call(core::getattr(self, kBringUpClass).ptr(), args.ptr(), kwargs.ptr()));
}

py::object run_server(const Scope& g, py::handle self) {
    // Runs first, before the server or the orchestrator exists, so the child is tied to the main
    // process from the start.
    follow_parent(g, self);
    py::object handler = make_request_handler(g);
    // The debug flag is copied into the module globals.
    g.set(kDebug, core::getattr(self, kDebug));
    if (core::truthy(core::getattr(self, kDebug)))
        core::setattr(g(kSys), kStdin, core::call_method(g(kBuiltins), kOpen, py::str("/dev/stdin")));
    core::call_method(g(kLogger), kDebug, py::str("Starting bringup worker XML-RPC server-------------------"));
    // Binds to the tool's hostname with the port value from kRequestKernelToAllocatePort; the port
    // actually used is read back from server_address below.
    py::object server = core::call(g(kSimpleXMLRPCServer), kServerKeywords,
                                   py::make_tuple(core::getattr(self, kHostname), g(kRequestKernelToAllocatePort)),
                                   handler, py::bool_(true), py::int_(0));
    // do_POST reads the secret from here through self.server.
    core::setattr(server, kServerLinkSecret, core::getattr(self, kLinkSecret));
    core::setattr(server, kHandleError, core::call_method(g(kTypes), kMethodType, g(kHandleRequestError), server));
    py::object loop = core::call_method(g(kTypes), kMethodType, g(kServeForever), server);
    // The module's serve_forever, bound to this server, is stored on the instance under its own
    // __name__, so it shadows the class's method for this server only.
    core::check(PyObject_SetAttr(server.ptr(), core::getattr(loop, kDunderName).ptr(), loop.ptr()));
    core::call_method(g(kBringupServerInstance), kAppend, server);
    core::call_method(server, kRegisterIntrospectionFunctions);
    py::object orchestrator;
    try {
        orchestrator = build_orchestrator(g, self);
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
        {
            const core::Handling handling(e);
            if (core::truthy(core::getattr(self, kDebug))) post_mortem(g, e);
            // The failure value goes into the port cell inside the handling scope, so the parent's
            // wait ends, and then the error is rethrown.
            core::setattr(self, kServerport, g(kBringupObjInstantiateFailedPort));
        }
        throw;
    }
    // The port is published only after the orchestrator is registered, so the parent never sees a
    // port that cannot yet answer calls.
    core::call_method(server, kRegisterInstance, orchestrator);
    py::object port = core::getattr(server, kServerAddress)[py::int_(1)];
    core::setattr(self, kServerport, port);
    core::call_method(g(kLogger), kDebug,
                      core::format("Bringup worker server (port %S) ready to receive requests------------",
                                   core::getattr(self, kServerport).ptr()));
    // Blocks until the server is asked to stop.
    core::call_method(server, kServeForever);
    return core::none();
}

}  // namespace

// Both methods close over the same Scope, so the parent and child sides use the same module
// globals.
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

}  // namespace tidyrig::topology_broker
