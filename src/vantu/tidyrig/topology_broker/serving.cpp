// What the worker server process serves: the attribute-aware dispatcher and
// the connection probe (installed on the orchestrator class), and the serve
// loop that tears every topology down instead of leaving devices behind.
#include <algorithm>
#include <limits>

#include "topology_broker.hpp"

namespace tidyrig::topology_broker {
namespace {

const Name kAllowDottedNames{"ALLOW_DOTTED_NAMES"};
const Name kFault{"Fault"};
const Name kDEBUG{"DEBUG"};
const Name kEventRead{"EVENT_READ"};
const Name kExcInfo{"exc_info"};
const Name kFileobj{"fileobj"};
const Name kGetRequest{"get_request"};
const Name kItems{"items"};
const Name kProcessRequest{"process_request"};
const Name kShutdownRequest{"shutdown_request"};
const Name kUnregister{"unregister"};
const Name kVerifyRequest{"verify_request"};
const Name kIsEnabledFor{"isEnabledFor"};
const Name kResolveDottedAttribute{"resolve_dotted_attribute"};
const Name kSelect{"select"};
const Name kSelectors{"selectors"};
const Name kPollSelector{"PollSelector"};
const Name kRaisedSignals{"raised_signals"};
const Name kSignalGuard{"vantu.tidyrig.signal_guard"};
const Name kSelectSelector{"SelectSelector"};
const Name kServiceActions{"service_actions"};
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
        return core::checked(PyObject_Call(member.ptr(), args.ptr(), nullptr));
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
        return encode_for_link(g, method, answer(g, method, params, member));
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
        const core::Handling handling(e);
        if (core::truthy(g(kDebug))) post_mortem(g, e);
        // The fault text the server would send, with what XML cannot carry
        // escaped: the tool would read none of it. An error whose text
        // cannot be made goes on as it is.
        py::object safe = py::none();
        try {
            safe = xml_safe_fault_text(core::format("%S:%S", py::type::of(e.value()).ptr(), py::str(e.value()).ptr()));
        } catch (py::error_already_set& text_error) {
            if (!core::is_ordinary(text_error)) throw;
        }
        if (safe.is_none()) throw;
        core::raise_from(core::call(core::getattr(g(kXmlrpcClient), kFault), py::int_(1), safe), e.value());
    }
}

// Connections accepted and waiting for their request, each with the time
// by which the request must have arrived whole: connection -> (deadline,
// client address). Accepting at once and waiting on every connection
// together means that connections that send nothing cost no one a wait: the
// tool's requests are served as they come, and each idle connection is
// dropped at its own deadline.
class Connections {
public:
    Connections(const Scope& g, py::handle server, py::handle selector) : g_(g), server_(server), selector_(selector) {}

    void accept() {
        py::object pair;
        try {
            pair = core::call_method(server_, kGetRequest);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
            return;
        }
        py::object request = pair[py::int_(0)], address = pair[py::int_(1)];
        if (!core::truthy(core::call_method(server_, kVerifyRequest, request, address))) {
            core::call_method(server_, kShutdownRequest, request);
            return;
        }
        py::object deadline = core::call_method(g_(kTime), kMonotonic) + g_(kRequestDeliveryTimeout);
        core::call_method(selector_, kRegister, request, core::getattr(g_(kSelectors), kEventRead));
        waiting_[request] = py::make_tuple(deadline, address);
    }

    // Handles the one request of a connection that has something to read, as
    // the server's own loop does; a guarded signal raised meanwhile reaches
    // the caller after the connection is closed.
    void serve(py::handle request) {
        core::call_method(selector_, kUnregister, request);
        py::tuple entry = core::call_method(waiting_, kPop, request);
        py::object address = entry[1];
        core::setattr(server_, kRequestDeadline, entry[0]);
        bool closed = false;
        const auto close_on_error = core::on_scope_exit([&] {
            if (!closed) core::call_method(server_, kShutdownRequest, request);
        });
        try {
            core::call_method(server_, kProcessRequest, request, address);
            closed = true;
        } catch (py::error_already_set& e) {
            if (!core::is_ordinary(e)) throw;
            const core::Handling handling(e);
            core::call_method(server_, kHandleError, request, address);
        }
    }

    // Drops the connections past their deadline that have nothing to read
    // (`ready`: those that had something in the last wait).
    void drop_overdue(const py::set& ready) {
        if (!core::truthy(waiting_)) return;
        const double now = core::to_double(core::call_method(g_(kTime), kMonotonic));
        for (auto item : py::list(core::call_method(waiting_, kItems))) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            py::object request = pair[0];
            if (deadline_of(pair[1]) > now || ready.contains(request)) continue;
            drop(request);
            core::call_method(
                g_(kLogger), kDebug,
                core::call_method(py::str("Dropped a connection that sent no complete request within {} s."), kFormat,
                                  g_(kRequestDeliveryTimeout)));
        }
    }

    // How long the next wait may last: the poll interval, or less when a
    // connection's deadline comes sooner.
    py::object wait_time(py::handle poll_interval) {
        if (!core::truthy(waiting_)) return py::reinterpret_borrow<py::object>(poll_interval);
        const double now = core::to_double(core::call_method(g_(kTime), kMonotonic));
        double wait =
            poll_interval.is_none() ? std::numeric_limits<double>::infinity() : core::to_double(poll_interval);
        for (auto item : waiting_) wait = std::min(wait, deadline_of(item.second) - now);
        return py::float_(std::max(wait, 0.0));
    }

    // Every connection still waiting is closed when the loop ends.
    void close_all() {
        for (auto item : py::list(core::call_method(waiting_, kKeys))) drop(item);
    }

private:
    static double deadline_of(py::handle entry) { return core::to_double(py::reinterpret_borrow<py::tuple>(entry)[0]); }

    void drop(py::handle request) {
        core::call_method(selector_, kUnregister, request);
        core::call_method(waiting_, kPop, request);
        core::call_method(server_, kShutdownRequest, request);
    }

    const Scope& g_;
    py::handle server_;
    py::handle selector_;
    py::dict waiting_;
};

// The selector socketserver's own loop waits in: poll where the system has
// it.
py::object new_selector(const Scope& g) {
    py::object selectors = g(kSelectors);
    py::object poll = core::getattr_or(selectors, kPollSelector, py::none());
    return core::call(poll.is_none() ? core::getattr(selectors, kSelectSelector) : poll);
}

// The guarded signals raised in this process so far, as the guard notes
// them. One whose error was dropped on its way (by a finaliser or an asyncio
// callback the launch ran) never reached this loop, which takes it for the
// interrupt it was once the request it came in is over, unless the serving
// ends then anyway (the orchestrator asked for it after its own teardown).
class RaisedSignals {
public:
    RaisedSignals() : guard_(core::import(kSignalGuard)), seen_(py::len(raised())) {}

    void raise_unseen(const Scope& g, py::handle server) {
        py::object now = raised();
        const size_t count = py::len(now);
        if (count == seen_) return;
        seen_ = count;
        if (stop_requested(server)) return;
        core::raise(core::call(g(kSignalError), now[py::int_(count - 1)], py::none()));
    }

private:
    py::object raised() const { return core::call_method(guard_, kRaisedSignals); }

    py::object guard_;
    size_t seen_;
};

// The loop of Python's socketserver, one request at a time, with the
// requests' arrival bounded (Connections).
void serve(const Scope& g, py::handle self, py::handle poll_interval) {
    RaisedSignals signals;
    py::object selector = new_selector(g);
    Connections connections(g, self, selector);
    const auto closed = core::on_scope_exit([&] {
        connections.close_all();
        core::call_method(selector, kClose);
    });
    core::call_method(selector, kRegister, self, core::getattr(g(kSelectors), kEventRead));
    while (!stop_requested(self)) {
        py::object ready = core::call_method(selector, kSelect, connections.wait_time(poll_interval));
        py::object readable;
        py::set with_data;
        for (auto key_events : ready) {
            py::object fileobj = core::getattr(py::tuple(py::reinterpret_borrow<py::object>(key_events))[0], kFileobj);
            if (fileobj.is(self)) {
                connections.accept();
                continue;
            }
            core::check(PySet_Add(with_data.ptr(), fileobj.ptr()));
            if (!readable) readable = fileobj;
        }
        // Dropped on what this wait saw, before a request may take long.
        connections.drop_overdue(with_data);
        // One request per turn: the stop flag is tested after each one.
        if (readable) connections.serve(readable);
        core::call_method(self, kServiceActions);
        signals.raise_unseen(g, self);
    }
}

void serve_loop(const Scope& g, py::handle self, py::handle poll_interval) {
    serving_started(self);
    // On every way out the server is left as one whose loop has stopped.
    const auto finished = core::on_scope_exit([&] { serving_ended(self); });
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
    // Python's server reports an error of a request and goes on serving; a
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
                             // A request that did not arrive in time is dropped, not reported.
                             const int late = core::check(
                                 PyObject_IsInstance(error.ptr(), core::getattr(g(kSocket), kTimeout).ptr()));
                             if (late) {
                                 core::call_method(g(kLogger), kDebug,
                                                   core::call_method(py::str("Dropped a request from {}: {}"), kFormat,
                                                                     client_address, error));
                                 return core::none();
                             }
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
