// Failing a clean whose `clean` made a coroutine or a generator instead of running.
#include "tidyrig/core/unstarted_clean.hpp"

#include "tidyrig/core/calls.hpp"
#include "tidyrig/core/names.hpp"

namespace tidyrig::core {
namespace {

const Name kClose{"close"}, kDunderClass{"__class__"}, kDunderName{"__name__"};

}  // namespace

const char* unstarted_body(py::handle result) {
    if (PyCoro_CheckExact(result.ptr())) return "a coroutine";
    if (PyGen_CheckExact(result.ptr())) return "a generator";
    if (PyAsyncGen_CheckExact(result.ptr())) return "an async generator";
    return nullptr;
}

void refuse_unstarted_clean(py::handle result, py::handle cleaner, py::handle device_name) {
    const char* kind = unstarted_body(result);
    if (!kind) return;
    // An async generator not started has nothing to close (its aclose() is
    // itself a coroutine to await).
    if (!PyAsyncGen_CheckExact(result.ptr())) call_method(result, kClose);
    // Named as the clean's log lines name it.
    py::object name = getattr(getattr(cleaner, kDunderClass), kDunderName);
    PyErr_Format(PyExc_TypeError, "Cleaner '%S' did not clean device '%S': its clean returned %s instead of running",
                 name.ptr(), device_name.ptr(), kind);
    throw py::error_already_set();
}

}  // namespace tidyrig::core
