// request_bringup_worker_server_shutdown: stops the worker server's serve loop.
#include "topology_broker.hpp"

namespace tidyrig::topology_broker {
namespace {

const char* const kDoc =
    "Asks the bring-up worker server of this process to stop serving.\n"
    "\n"
    "The serve loop ends after the request being handled has been answered.\n"
    "Does nothing in a process without a server, or once already asked.\n";

// The server's own private stop flag, read by its serve loop.
const char* const kShutdownFlag = "_BaseServer__shutdown_request";

}  // namespace

py::object make_request_shutdown(const Scope& g) {
    return core::function({g.name(), "request_bringup_worker_server_shutdown", "", kDoc}, [g](const core::Args&) {
        py::object servers = g("bringup_server_instance");
        if (!core::truthy(servers)) return py::object(py::none());
        py::object server = servers[py::int_(0)];
        const int is_server = PyObject_IsInstance(server.ptr(), g("SimpleXMLRPCServer").ptr());
        if (is_server < 0) throw py::error_already_set();
        if (!is_server || core::truthy(server.attr(kShutdownFlag))) return py::object(py::none());
        g("logger").attr("debug")("Shutting down bringup worker server for process ...");
        py::setattr(server, kShutdownFlag, py::bool_(true));
        return py::object(py::none());
    });
}

}  // namespace tidyrig::topology_broker
