// The interrupt a cleanup raised while another error passed, kept per thread.
#include "tidyrig/core/deferred_interrupt.hpp"

namespace tidyrig::core {
namespace {

// The interrupt to raise (owned), and the earliest one kept (borrowed: held
// through the context chain of the one to raise), which gets the passing
// error as its context. The thread's own, as the error state is.
// Plain pointers in the static TLS block: `kept` is read on every return of
// a body.
__attribute__((tls_model("initial-exec"))) thread_local PyObject* kept = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local PyObject* earliest = nullptr;

// As the interpreter chains an error raised in a `finally` block: when
// `interrupt` is in the context chain of `passing` already, the chain is cut
// there, so that making `passing` its context makes no loop. A chain that
// loops already is walked once.
void cut_loop(PyObject* passing, PyObject* interrupt) {
    PyObject* at = passing;
    PyObject* slow = passing;
    bool move_slow = false;
    while (PyObject* context = PyException_GetContext(at)) {
        Py_DECREF(context);  // still held by `at`
        if (context == interrupt) {
            PyException_SetContext(at, nullptr);
            return;
        }
        at = context;
        if (at == slow) return;
        if (move_slow) {
            slow = PyException_GetContext(slow);
            Py_DECREF(slow);
        }
        move_slow = !move_slow;
    }
}

}  // namespace

void defer_interrupt(py::error_already_set& interrupt) {
    PyObject* value = interrupt.value().ptr();
    // The traceback goes with the error object, where it is raised from.
    if (interrupt.trace() && PyException_SetTraceback(value, interrupt.trace().ptr()) < 0) PyErr_Clear();
    if (kept == value) return;
    if (kept) {
        // A later cleanup's interrupt goes on, the earlier one as its context,
        // as a second `finally` block's would; one that has a context of its
        // own already goes on alone.
        PyObject* context = PyException_GetContext(value);
        if (context) {
            Py_DECREF(context);
            Py_CLEAR(kept);
            earliest = nullptr;
        } else {
            cut_loop(kept, value);
            PyException_SetContext(value, kept);  // steals
            kept = nullptr;
        }
    }
    kept = interrupt.value().inc_ref().ptr();
    if (!earliest) earliest = value;
}

bool interrupt_deferred() { return kept != nullptr; }

bool raise_deferred_interrupt() {
    if (!kept) return false;
    PyObject* interrupt = kept;
    PyObject* first = earliest;
    kept = earliest = nullptr;
    PyObject *type = nullptr, *passing = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &passing, &trace);
    if (passing) {
        PyErr_NormalizeException(&type, &passing, &trace);
        if (trace && PyException_SetTraceback(passing, trace) < 0) PyErr_Clear();
        Py_XDECREF(type);
        Py_XDECREF(trace);
        PyObject* context = PyException_GetContext(first);
        if (!context && passing != first && passing != interrupt) {
            cut_loop(passing, first);
            cut_loop(passing, interrupt);
            PyException_SetContext(first, passing);  // steals
            passing = nullptr;
        }
        Py_XDECREF(context);
        Py_XDECREF(passing);
    }
    PyObject* kind = reinterpret_cast<PyObject*>(Py_TYPE(interrupt));
    Py_INCREF(kind);
    PyErr_Restore(kind, interrupt, PyException_GetTraceback(interrupt));
    return true;
}

}  // namespace tidyrig::core
