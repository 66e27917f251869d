// The interrupt a cleanup raised while another error passed, kept for the
// innermost block until that error is caught.
#include "deferred_interrupt.hpp"

#include <utility>

#include "handled_error.hpp"
#include "tidyrig/core/errors.hpp"
#include "tidyrig/core/exit_guard.hpp"

namespace tidyrig::core {

// Owned; the interrupts kept before it in the same block are in its context
// chain. The thread's own, as the error state is.
__attribute__((tls_model("initial-exec"))) thread_local PyObject* detail::kept_interrupt = nullptr;
using detail::kept_interrupt;

namespace {

// The context of `error`, borrowed: `error` holds it.
PyObject* context_of(PyObject* error) {
    PyObject* context = PyException_GetContext(error);
    Py_XDECREF(context);
    return context;
}

// Calls `visit(holder, context)` on each link of the context chain from
// `start`, in order, until it returns true. A chain that loops is walked
// once round, as Python walks it when it chains an error. Gives the last
// error of the chain, or null when stopped early or the chain loops.
template <typename Visit>
PyObject* each_link(PyObject* start, Visit visit) {
    PyObject* at = start;
    PyObject* slow = start;
    bool move_slow = false;
    while (PyObject* context = context_of(at)) {
        if (visit(at, context)) return nullptr;
        at = context;
        if (at == slow) return nullptr;
        if (move_slow) slow = context_of(slow);
        move_slow = !move_slow;
    }
    return at;
}

bool in_chain(PyObject* start, PyObject* error) {
    bool found = start == error;
    if (!found) each_link(start, [&](PyObject*, PyObject* context) { return found = context == error; });
    return found;
}

// Makes `below` the context of the last error of `top`'s chain, as Python
// chains an error raised while `below` is handled: `below`'s own chain is cut
// where it reaches an error of `top`'s chain, so that no loop is made.
// Nothing changes when `below` is in `top`'s chain already, or that chain
// loops.
void chain_below(PyObject* top, PyObject* below) {
    if (in_chain(top, below)) return;
    PyObject* last = each_link(top, [](PyObject*, PyObject*) { return false; });
    if (!last) return;
    each_link(below, [&](PyObject* holder, PyObject* context) {
        if (!in_chain(top, context)) return false;
        PyException_SetContext(holder, nullptr);
        return true;
    });
    Py_INCREF(below);
    PyException_SetContext(last, below);  // steals
}

}  // namespace

void keep_interrupt(py::error_already_set& interrupt) {
    PyObject* value = interrupt.value().ptr();
    // The traceback goes with the error object, where it is raised from.
    if (interrupt.trace() && PyException_SetTraceback(value, interrupt.trace().ptr()) < 0) PyErr_Clear();
    // The cleanup ran without the passing error in sight, so what it raised
    // was chained to the error handled around it; in a `finally` block it
    // would have been chained to the passing error. The chain is cut there,
    // and the passing error goes in that place once it is caught.
    if (PyObject* handled = PyErr_GetHandledException()) {
        each_link(value, [&](PyObject* holder, PyObject* context) {
            if (context != handled) return false;
            PyException_SetContext(holder, nullptr);
            return true;
        });
        Py_DECREF(handled);
    }
    Py_INCREF(value);
    if (kept_interrupt) {
        chain_below(value, kept_interrupt);
        Py_DECREF(kept_interrupt);
    }
    kept_interrupt = value;
}

bool interrupt_kept() { return kept_interrupt != nullptr; }

bool raise_kept_interrupt() {
    if (!kept_interrupt) return false;
    PyObject* interrupt = std::exchange(kept_interrupt, nullptr);
    PyObject *type = nullptr, *passing = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &passing, &trace);
    if (passing) {
        PyErr_NormalizeException(&type, &passing, &trace);
        if (trace && PyException_SetTraceback(passing, trace) < 0) PyErr_Clear();
        if (passing) chain_below(interrupt, passing);
    }
    Py_XDECREF(type);
    Py_XDECREF(passing);
    Py_XDECREF(trace);
    PyObject* kind = reinterpret_cast<PyObject*>(Py_TYPE(interrupt));
    Py_INCREF(kind);
    PyErr_Restore(kind, interrupt, PyException_GetTraceback(interrupt));
    return true;
}

namespace detail {

void drop_kept_interrupt() {
    // Every way out of a block raises what it kept, but one: a thread that
    // Python ends at its exit, which never comes back.
    if (interpreter_lost()) park_thread();
    Py_CLEAR(kept_interrupt);
}

void InterruptBlock::raise_kept() const { raise_kept_interrupt(); }

}  // namespace detail

}  // namespace tidyrig::core
