// The stored-error protocol: errors raised on the event loop are stored,
// newest first and chained to the older ones through `__cause__`, and raised
// outside the loop as one user-facing error, after the worker server has been
// asked to stop serving so that the answer reaches the bring-up proxy.
#include <unordered_set>

#include "orchestrator.hpp"

namespace tidyrig::bases {
namespace {

const core::Name kGetUserException{"get_user_exception"};
const core::Name kSignum{"signum"}, kDunderContext{"__context__"}, kDunderCause{"__cause__"};
const core::Name kSignal{"signal"}, kSIGINT{"SIGINT"};
const core::Keywords kRaiseStoredExceptionKeyword{"raise_stored_exception"};

py::object user_error(const Scope& g, py::handle error) {
    return core::call_method(core::call(g(kBringupExceptionWithTraceback), error), kGetUserException);
}

// Whether `error` is already in the chain headed by `stored`. The chain is
// walked through causes and contexts, each error once, so a chain that loops
// back on itself ends the walk.
bool in_chain(py::handle stored, py::handle error) {
    std::unordered_set<PyObject*> seen;
    std::vector<PyObject*> todo{stored.ptr()};
    while (!todo.empty()) {
        PyObject* e = todo.back();
        todo.pop_back();
        if (e == nullptr || e == Py_None || !seen.insert(e).second) continue;
        if (e == error.ptr()) return true;
        if (!PyExceptionInstance_Check(e)) continue;
        for (PyObject* link : {PyException_GetCause(e), PyException_GetContext(e)}) {
            if (link) {
                todo.push_back(link);
                Py_DECREF(link);  // still held by `e`
            }
        }
    }
    return false;
}

// `raise error from stored`, caught at once: `error` gets the stored error
// as its cause and the error being handled (if any) as its context.
py::object chained(py::handle error, py::handle stored) {
    try {
        core::raise_from(error, stored);
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
        return e.value();
    }
}

py::object signal_number(py::handle error) {
    py::object signum = core::getattr_or(error, kSignum, py::none());
    if (core::truthy(signum)) return signum;
    py::object context = core::getattr_or(error, kDunderContext, py::none());
    if (context.is_none()) return signum;
    return core::getattr_or(context, kSignum, py::none());
}

void store(const Scope& g, py::handle self, py::handle error) {
    py::object stored = core::getattr(self, kLoopStoredException);
    // An error stored a second time is already on record: chaining it again
    // would make it its own cause, or loop the chain back onto itself.
    if (!core::truthy(stored))
        core::setattr(self, kLoopStoredException, error);
    else if (!in_chain(stored, error))
        core::setattr(self, kLoopStoredException, chained(error, stored));

    py::object signum = signal_number(error);
    if (core::truthy(core::getattr(self, kInteractive)) && signum.equal(core::getattr(g(kSignal), kSIGINT))) return;
    py::str text = format_text("The following exception was stored : {}\n{}",
                               py::repr(core::getattr(self, kLoopStoredException)), py::str(user_error(g, error)));
    core::call_method(g(kLogger), kError, text);
}

[[noreturn]] void raise_user_error(const Scope& g, py::handle error) {
    core::call(g(kRequestShutdown));
    core::raise(user_error(g, error));
}

}  // namespace

void add_stored_error_members(const Scope& g, py::dict& ns) {
    const std::string mod = g.name();
    ns["_store_exception"] =
        core::method({mod, "BringUpWorkerBase._store_exception", "self, exceptionToSave",
                      "Stores an error raised on the event loop; an error stored before becomes its cause.\n"
                      "A plug-in coroutine may call it to fail the launch without raising."},
                     [g](py::handle self, py::handle error) { store(g, self, error); });
    ns["_raise_stored_exception_if_present"] = core::method(
        {mod, "BringUpWorkerBase._raise_stored_exception_if_present", "self, do_teardown=True",
         "If an error is stored: tears down when asked, clears the store and raises the user-facing error."},
        [g](py::handle self, py::handle do_teardown) {
            if (!core::truthy(core::getattr(self, kLoopStoredException))) return;
            if (core::truthy(do_teardown)) {
                try {
                    core::call_method(self, kTearDownTopology, kRaiseStoredExceptionKeyword, py::bool_(false));
                } catch (py::error_already_set& e) {
                    if (!core::is_ordinary(e)) throw;
                    const core::Handling handling(e);
                    if (reports_own_failures(self))
                        core::call_method(g(kLogger), kError,
                                          failure_line("tear_down_topology failed due to an exception", e.value()));
                    core::call_method(self, kStoreException, e.value());
                }
            }
            py::object taken = core::getattr(self, kLoopStoredException);
            core::setattr(self, kLoopStoredException, none());
            if (reports_own_failures(self))
                core::call_method(g(kLogger), kError, core::getattr(user_error(g, taken), kDunderCause));
            core::call_method(self, kRaiseException, taken);
        });
    ns["_raise_exception"] =
        core::method({mod, "BringUpWorkerBase._raise_exception", "self, exception_to_raise",
                      "Asks the worker server to stop serving, then raises the user-facing error of the error."},
                     [g](py::handle, py::handle error) { raise_user_error(g, error); });
}

}  // namespace tidyrig::bases
