// What the worker server process serves: the attribute-aware dispatcher and
// the connection probe (installed on the orchestrator class), and the serve
// loop that tears every topology down instead of leaving devices behind.
#include "topology_broker.hpp"

namespace tidyrig::topology_broker {
namespace {

const char* const kShutdownFlag = "_BaseServer__shutdown_request";
const char* const kShutDownEvent = "_BaseServer__is_shut_down";

// The member the remote name stands for, or none when it is missing or
// refused (a private name, a dotted name).
py::object resolve_member(const Scope& g, py::handle self, py::handle method) {
    try {
        return g("resolve_dotted_attribute")(self, method, g("ALLOW_DOTTED_NAMES"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        return py::none();
    }
}

py::object answer(const Scope& g, py::handle method, py::handle params, const py::object& member) {
    if (PyCallable_Check(member.ptr())) {
        g("logger").attr("debug")(
            py::str("Calling function {} with parameters {} ...").format(member.attr("__name__"), params));
        return member(*py::tuple(py::reinterpret_borrow<py::object>(params)));
    }
    py::object logger = g("logger");
    if (core::truthy(logger.attr("isEnabledFor")(g("logging").attr("DEBUG"))))
        logger.attr("debug")(
            py::str("Retrieved attribute {} with value :\n{}.").format(method, g("pprint").attr("pformat")(member)));
    return member;
}

py::object dispatch(const Scope& g, py::handle self, py::handle method, py::handle params) {
    py::object member = resolve_member(g, self, method);
    if (member.is_none())
        core::raise(py::handle(PyExc_Exception)(core::format("method \"%S\" is not supported", method.ptr())));
    try {
        return answer(g, method, params, member);
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
        if (core::truthy(g("debug"))) {
            const core::Handling handling(e);
            g("pdb").attr("post_mortem")(e.trace());
        }
        throw;
    }
}

// The host server framework's own loop, with the teardown of every topology
// of the process when an interrupt, a guarded signal or an error reaches it.
void serve(const Scope& g, py::handle self, py::handle poll_interval) {
    py::object selector = g("socketserver").attr("_ServerSelector")();
    try {
        selector.attr("register")(self, g("selectors").attr("EVENT_READ"));
        while (!core::truthy(self.attr(kShutdownFlag))) {
            py::object ready = selector.attr("select")(poll_interval);
            if (core::truthy(ready)) self.attr("_handle_request_noblock")();
            self.attr("service_actions")();
        }
    } catch (py::error_already_set& e) {
        {
            const core::Handling handling(e);
            selector.attr("close")();
        }
        throw;
    }
    selector.attr("close")();
}

void serve_loop(const Scope& g, py::handle self, py::handle poll_interval) {
    self.attr(kShutDownEvent).attr("clear")();
    auto finish = [&] {
        py::setattr(self, kShutdownFlag, py::bool_(false));
        self.attr(kShutDownEvent).attr("set")();
    };
    try {
        try {
            serve(g, self, poll_interval);
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_KeyboardInterrupt) || e.matches(g("SignalError"))) {
                const core::Handling handling(e);
                g("tear_down_all_topologies")();
            } else if (core::is_ordinary(e)) {
                const core::Handling handling(e);
                g("logger").attr("exception")("Exception encountered.  Tearing down all topologies ...");
                g("tear_down_all_topologies")();
            } else {
                throw;
            }
        }
    } catch (py::error_already_set& e) {
        const core::Handling handling(e);
        finish();
        throw;
    }
    finish();
}

}  // namespace

void add_serving_functions(const Scope& g) {
    const std::string mod = g.name();
    g.set("_dispatch", core::function({mod, "_dispatch", "self, method, params",
                                       "Answers a remote name with the orchestrator's method result or member value."},
                                      [g](py::handle self, py::handle method, py::handle params) {
                                          return dispatch(g, self, method, params);
                                      }));
    g.set("test_connection", core::function({mod, "test_connection", "self", "Answers true: the link is up."},
                                            [](py::handle) { return py::object(py::bool_(true)); }));
    // The host's server reports an error of a request and goes on serving; a
    // guarded signal that lands while a request is handled must instead reach
    // the serve loop, which tears the topologies down.
    g.set("_handle_request_error",
          core::function({mod, "_handle_request_error", "self, request, client_address",
                          "Lets a guarded signal raised during a request reach the serve loop; reports any other\n"
                          "error of the request as the server does."},
                         [g](py::handle self, py::handle request, py::handle client_address) {
                             py::object error = g("sys").attr("exc_info")()[py::int_(1)];
                             const int is_signal = PyObject_IsInstance(error.ptr(), g("SignalError").ptr());
                             if (is_signal < 0) throw py::error_already_set();
                             if (is_signal) core::raise(error);
                             g("SimpleXMLRPCServer").attr("handle_error")(self, request, client_address);
                             return py::object(py::none());
                         }));
    g.set("serve_forever",
          core::function({mod, "serve_forever", "self, poll_interval=0.5",
                          "Serves one request at a time until asked to stop; tears every topology down when an\n"
                          "interrupt, a guarded signal or an error reaches the loop."},
                         [g](py::handle self, py::handle poll_interval) {
                             serve_loop(g, self, poll_interval);
                             return py::object(py::none());
                         }));
}

}  // namespace tidyrig::topology_broker
