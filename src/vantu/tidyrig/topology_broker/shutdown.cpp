// request_bringup_worker_server_shutdown: stops the worker server's serve loop.
#include "topology_broker.hpp"

namespace tidyrig::topology_broker {
namespace {

const char* const kDoc =
    "Asks the bring-up worker server of this process to stop serving.\n"
    "\n"
    "The serve loop ends after the request being handled has been answered.\n"
    "Does nothing in a process without a server, or once already asked.\n";

}  // namespace

py::object make_request_shutdown(const Scope& g) {
    return core::function({g.name(), "request_bringup_worker_server_shutdown", "", kDoc}, [g]() {
        // An empty or false bringup_server_instance means this process has no server, so the call
        // does nothing.
        py::object servers = g(kBringupServerInstance);
        if (!core::truthy(servers)) return core::none();
        py::object server = servers[py::int_(0)];
        const int is_server = core::check(PyObject_IsInstance(server.ptr(), g(kSimpleXMLRPCServer).ptr()));
        // A stop that was already requested returns before logging, so repeated calls log once.
        if (!is_server || stop_requested(server)) return core::none();
        core::call_method(g(kLogger), kDebug, py::str("Shutting down bringup worker server for process ..."));
        // Only the flag is set and nothing waits: the serve loop checks it after each request and
        // then ends.
        request_stop(server);
        return core::none();
    });
}

}  // namespace tidyrig::topology_broker
