// What the worker server process serves: the attribute-aware dispatcher and
// the connection probe (installed on the orchestrator class), and the serve
// loop that tears every topology down instead of leaving devices behind.
#include "topology_broker.hpp"

namespace tidyrig::topology_broker {
namespace {

const Name kAllowDottedNames{"ALLOW_DOTTED_NAMES"};
const Name kClear{"clear"};
const Name kClose{"close"};
const Name kDEBUG{"DEBUG"};
const Name kEventRead{"EVENT_READ"};
const Name kExcInfo{"exc_info"};
const Name kHandleRequestNoblock{"_handle_request_noblock"};
const Name kIsEnabledFor{"isEnabledFor"};
const Name kResolveDottedAttribute{"resolve_dotted_attribute"};
const Name kSelect{"select"};
const Name kSelectors{"selectors"};
const Name kServerSelector{"_ServerSelector"};
const Name kServiceActions{"service_actions"};
const Name kSet{"set"};
const Name kShutDownEvent{"_BaseServer__is_shut_down"};
const Name kSocketserver{"socketserver"};
const Name kTearDownAllTopologies{"tear_down_all_topologies"};

// The member the remote name stands for, or none when it is missing or
// refused (a private name, a dotted name).
py::object resolve_member(const Scope& g, py::handle self, py::handle method) {
    try {
        return core::call(g(kResolveDottedAttribute), self, method, g(kAllowDottedNames));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        return py::none();
    }
}

py::object answer(const Scope& g, py::handle method, py::handle params, const py::object& member) {
    if (PyCallable_Check(member.ptr())) {
        core::call_method(g(kLogger), kDebug,
                          core::call_method(py::str("Calling function {} with parameters {} ..."), kFormat,
                                            core::getattr(member, kDunderName), params));
        py::tuple args(py::reinterpret_borrow<py::object>(params));
        return core::detail::checked(PyObject_Call(member.ptr(), args.ptr(), nullptr));
    }
    py::object logger = g(kLogger);
    if (core::truthy(core::call_method(logger, kIsEnabledFor, core::getattr(g(kLogging), kDEBUG))))
        core::call_method(logger, kDebug,
                          core::call_method(py::str("Retrieved attribute {} with value :\n{}."), kFormat, method,
                                            core::call_method(g(kPprint), kPformat, member)));
    return member;
}

py::object dispatch(const Scope& g, py::handle self, py::handle method, py::handle params) {
    py::object member = resolve_member(g, self, method);
    if (member.is_none())
        core::raise(core::call(PyExc_Exception, core::format("method \"%S\" is not supported", method.ptr())));
    try {
        return answer(g, method, params, member);
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
        if (core::truthy(g(kDebug))) {
            const core::Handling handling(e);
            post_mortem(g, e);
        }
        throw;
    }
}

// The host server framework's own loop, with the teardown of every topology
// of the process when an interrupt, a guarded signal or an error reaches it.
void serve(const Scope& g, py::handle self, py::handle poll_interval) {
    py::object selector = core::call_method(g(kSocketserver), kServerSelector);
    try {
        core::call_method(selector, kRegister, self, core::getattr(g(kSelectors), kEventRead));
        while (!core::truthy(core::getattr(self, kShutdownFlag))) {
            py::object ready = core::call_method(selector, kSelect, poll_interval);
            if (core::truthy(ready)) core::call_method(self, kHandleRequestNoblock);
            core::call_method(self, kServiceActions);
        }
    } catch (py::error_already_set& e) {
        {
            const core::Handling handling(e);
            core::call_method(selector, kClose);
        }
        throw;
    }
    core::call_method(selector, kClose);
}

void serve_loop(const Scope& g, py::handle self, py::handle poll_interval) {
    core::call_method(core::getattr(self, kShutDownEvent), kClear);
    auto finish = [&] {
        core::setattr(self, kShutdownFlag, py::bool_(false));
        core::call_method(core::getattr(self, kShutDownEvent), kSet);
    };
    try {
        try {
            serve(g, self, poll_interval);
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_KeyboardInterrupt) || e.matches(g(kSignalError))) {
                const core::Handling handling(e);
                core::call(g(kTearDownAllTopologies));
            } else if (core::is_ordinary(e)) {
                const core::Handling handling(e);
                core::call_method(g(kLogger), kException,
                                  py::str("Exception encountered.  Tearing down all topologies ..."));
                core::call(g(kTearDownAllTopologies));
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
                             py::object error = core::call_method(g(kSys), kExcInfo)[py::int_(1)];
                             const int is_signal = core::check(PyObject_IsInstance(error.ptr(), g(kSignalError).ptr()));
                             if (is_signal) core::raise(error);
                             core::call_method(g(kSimpleXMLRPCServer), kHandleError, self, request, client_address);
                             return core::none();
                         }));
    g.set("serve_forever",
          core::function({mod, "serve_forever", "self, poll_interval=0.5",
                          "Serves one request at a time until asked to stop; tears every topology down when an\n"
                          "interrupt, a guarded signal or an error reaches the loop."},
                         [g](py::handle self, py::handle poll_interval) {
                             serve_loop(g, self, poll_interval);
                             return core::none();
                         }));
}

}  // namespace tidyrig::topology_broker
