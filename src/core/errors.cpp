// Python errors seen from C++: `except`-block state and raising.
#include "tidyrig/core/errors.hpp"

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "deferred_interrupt.hpp"
#include "handled_error.hpp"
#include "tidyrig/core/exit_guard.hpp"

namespace tidyrig::core {

bool is_ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception) && !interrupt_kept(); }

// pybind11 has no public call that sets the Python error its own bindings
// raise for a C++ exception; its function calls use this internal one. Kept
// to this one place, one of the two internal calls of pybind11 the core makes
// (the other readies its internals, in module.cpp): the build pins the
// pybind11 release they are tested with (pyproject.toml), a release without
// it fails the build here, and tests/core/errors_test.cpp checks the mapping.
void set_error_from_current_exception() {
#if defined(__GLIBCXX__)
    // A thread ended by Python at its exit unwinds through the bodies it was
    // in: it must go on, or the C++ runtime aborts the process.
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
#endif
    py::detail::translate_exception(std::current_exception());
}

Handling::Handling(const py::error_already_set& e) : previous_(PyErr_GetHandledException()) {
    // The caught error keeps its traceback beside it; an `except` clause puts
    // it on the error object, where formatting and wrappers read it.
    if (e.trace() && PyException_SetTraceback(e.value().ptr(), e.trace().ptr()) < 0) {
        Py_XDECREF(previous_);
        throw py::error_already_set();
    }
    PyErr_SetHandledException(e.value().ptr());
}

Handling::~Handling() {
    // Left by the unwinding of a thread Python ends at exit: the thread
    // state it would restore is no longer this thread's.
    if (interpreter_lost()) park_thread();
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
}

void raise(py::handle error) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

void raise_from(py::handle error, py::handle cause) {
    // Setting __cause__ also sets __suppress_context__, as `raise ... from` does.
    if (PyObject_SetAttrString(error.ptr(), "__cause__", cause.ptr()) < 0) throw py::error_already_set();
    raise(error);
}

}  // namespace tidyrig::core
