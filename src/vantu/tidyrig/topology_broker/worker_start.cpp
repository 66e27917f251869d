// Starting the worker server process, on the main process's side: fork it,
// make the run's link secret, and poll the shared port cell until the child
// publishes its port or its failure.
#include "topology_broker.hpp"

namespace tidyrig::topology_broker {
namespace {

const Name kFailedToCreateBringupWorker{"FailedToCreateBringupWorker"};
const Name kMaxPortChecks{"MAX_XMLRPC_SERVER_PORT_ALLOCATED_CHECK_ATTEMPTS"};
const Name kPortCheckInterval{"XMLRPC_SERVER_PORT_ALLOCATED_CHECK_INTERVAL_SEC"};
const Name kProcess{"Process"};
const Name kRunServer{"_run_server"};
const Name kSecrets{"secrets"};
const Name kServerNotStarted{"ServerNotStarted"};
const Name kStart{"start"};
const Name kTokenHex{"token_hex"};
const core::Keywords kTargetKeyword{"target"};

py::tuple started_values(py::handle self) {
    return py::make_tuple(core::getattr(self, kServerpid), core::getattr(self, kServerport),
                          core::getattr(self, kHostname));
}

bool child_alive(py::handle self) {
    return core::truthy(core::call_method(core::getattr(self, kSvrProcess), kIsAlive));
}

long published_port(py::handle self) { return core::to_long(core::getattr(self, kServerport)); }

// Polls the shared port cell until the child publishes its port or its
// failure. Without debug mode the wait is bounded; in debug mode it has no
// limit (the user may sit in the debugger inside the child) but ends when
// the child has died without publishing.
void wait_for_port(const Scope& g, py::handle self) {
    const py::object interval = g(kPortCheckInterval);
    const long limit = core::to_long(g(kMaxPortChecks));
    long attempt = 1;
    while (true) {
        if (published_port(self) != 0) return;
        if (core::truthy(core::getattr(self, kDebug))) {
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
    if (core::truthy(core::getattr(self, kIsServerStarted))) {
        core::call_method(
            g(kWarnings), kWarn,
            core::format("Server has already been started with pid %S.", core::getattr(self, kServerpid).ptr()));
        return started_values(self);
    }
    core::setattr(self, kIsServerStarted, py::bool_(true));
    // Made per run, before the fork: the child inherits it in memory.
    core::setattr(self, kLinkSecret, core::call_method(g(kSecrets), kTokenHex, py::int_(32)));
    core::setattr(self, kMainPid, core::call_method(g(kOs), kGetpid));
    py::object process = core::call_method(g(kForkContext), kProcess, kTargetKeyword, core::getattr(self, kRunServer));
    core::setattr(self, kSvrProcess, process);
    core::call_method(process, kStart);
    core::call_method(g(kAtexit), kRegister, g(kEndWorkerAtExit), process, core::getattr(self, kMainPid));
    wait_for_port(g, self);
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

}  // namespace

void add_server_start_members(const Scope& g, py::dict& ns) {
    ns["_start_server"] = core::method(
        {g.name(), "BringUp._start_server", "self",
         "Forks the worker server process and waits until it publishes its port; returns (pid, port, host)."},
        [g](py::handle self) { return start_server(g, self); });
}

}  // namespace tidyrig::topology_broker
