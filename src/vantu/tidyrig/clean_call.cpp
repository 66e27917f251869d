// How a clean is called: the result of a clean whose work never ran fails
// the device, whichever runner called it.
#include "clean_call.hpp"

#include "tidyrig/core/coroutine.hpp"

namespace tidyrig::clean_call {
namespace {

const core::Name kClose{"close"}, kCancel{"cancel"}, kDunderClass{"__class__"}, kDunderName{"__name__"};
const core::Name kClean{"clean"}, kName{"name"}, kDunderSelf{"__self__"}, kDunderFunc{"__func__"};
const core::Name kDevice{"device"}, kDunderWrapped{"__wrapped__"};
const core::Name kFutureBlocking{"_asyncio_future_blocking"}, kGetCoro{"get_coro"};
const core::Name kLogDestroyPending{"_log_destroy_pending"}, kGetcoroutinestate{"getcoroutinestate"};
const core::Name kInspect{"inspect"}, kCoroCreated{"CORO_CREATED"}, kChildren{"_children"};

bool is_awaitable(py::handle result) {
    const PyAsyncMethods* async_methods = Py_TYPE(result.ptr())->tp_as_async;
    return async_methods != nullptr && async_methods->am_await != nullptr;
}

// asyncio's own test for its futures and tasks (`asyncio.isfuture`).
bool is_asyncio_future(py::handle result) {
    if (!core::has_attr(py::type::of(result), kFutureBlocking)) return false;
    return !core::getattr(result, kFutureBlocking).is_none();
}

bool is_unstarted_coroutine(const py::object& coroutine) {
    if (core::is_compiled_coroutine(coroutine)) return true;  // it runs in one step: never begun, or done
    if (!PyCoro_CheckExact(coroutine.ptr())) return false;
    py::object state = core::call_method(core::import(kInspect), kGetcoroutinestate, coroutine);
    return core::same_text(state.ptr(), kCoroCreated.ptr());
}

// A future to await is cancelled. A task whose coroutine has not begun also
// gets that coroutine closed, which runs none of its code, and has nothing
// left to do: when its loop goes, it is not reported as destroyed while
// pending (as asyncio does for a task it gave up on). A gathering's
// cancellation cancels the futures it gathers, which are put away alike.
void cancel(py::handle future) {
    const core::RecursionGuard level(" while putting away a clean's futures");
    core::call_method(future, kCancel);
    if (core::has_attr(future, kGetCoro) && core::has_attr(future, kLogDestroyPending)) {
        py::object coroutine = core::call_method(future, kGetCoro);
        if (is_unstarted_coroutine(coroutine)) {
            core::call_method(coroutine, kClose);
            core::setattr(future, kLogDestroyPending, py::bool_(false));
        }
    }
    py::object gathered = core::getattr_or(future, kChildren, py::none());
    if (!PyList_CheckExact(gathered.ptr()) && !PyTuple_CheckExact(gathered.ptr())) return;
    for (py::handle child : gathered)
        if (is_asyncio_future(child)) cancel(child);
}

// Puts the never-run object away. An async generator not started has
// nothing to close (its aclose() is itself a coroutine to await); any other
// awaitable but an asyncio future is the clean's own and left alone.
void put_away(py::handle result) {
    if (PyCoro_CheckExact(result.ptr()) || PyGen_CheckExact(result.ptr()) || core::is_compiled_coroutine(result)) {
        core::call_method(result, kClose);
        return;
    }
    if (!is_awaitable(result) || !is_asyncio_future(result)) return;
    // The error to report is the clean's: a failure here is only reported.
    try {
        cancel(result);
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
        e.discard_as_unraisable(py::reinterpret_borrow<py::object>(result));
    }
}

// What `clean` returned, when its work never ran; null for any other result.
const char* unstarted_body(py::handle result) {
    if (PyCoro_CheckExact(result.ptr()) || core::is_compiled_coroutine(result)) return "a coroutine";
    if (PyGen_CheckExact(result.ptr())) return "a generator";
    if (PyAsyncGen_CheckExact(result.ptr())) return "an async generator";
    if (is_awaitable(result)) return "an awaitable";
    return nullptr;
}

[[noreturn]] void refuse(py::handle result, const char* kind, py::handle cleaner, py::handle device) {
    put_away(result);
    // Named as the clean's log lines name it.
    py::object name = core::getattr(core::getattr(cleaner, kDunderClass), kDunderName);
    py::object device_name = core::getattr(device, kName);
    PyErr_Format(PyExc_TypeError, "Cleaner '%S' did not clean device '%S': its clean returned %s instead of running",
                 name.ptr(), device_name.ptr(), kind);
    throw py::error_already_set();
}

}  // namespace

py::object call_clean(py::handle cleaner, py::handle clean, py::handle args, py::handle kwargs, py::handle device) {
    // As a process base holds them: a tuple and a dict, whatever was given.
    py::object positional = py::reinterpret_borrow<py::object>(args);
    if (!PyTuple_Check(args.ptr())) positional = core::checked(PySequence_Tuple(args.ptr()));
    py::object keywords = py::reinterpret_borrow<py::object>(kwargs);
    if (!PyDict_Check(kwargs.ptr())) {
        keywords = py::dict();
        core::check(PyDict_Merge(keywords.ptr(), kwargs.ptr(), 1));
    }
    py::object result = core::checked(PyObject_Call(clean.ptr(), positional.ptr(), keywords.ptr()));
    if (const char* kind = unstarted_body(result)) refuse(result, kind, cleaner, device);
    return result;
}

py::object checked_clean(const std::string& module, py::handle cleaner) {
    py::object clean = core::getattr(cleaner, kClean);
    py::object body = core::function({module, "clean", "self, device"}, [clean](py::handle self, py::handle device) {
        py::dict kwargs;
        core::check(PyDict_SetItem(kwargs.ptr(), kDevice.ptr(), device.ptr()));
        return call_clean(self, clean, py::tuple(), kwargs, device);
    });
    if (PyMethod_Check(clean.ptr()) && core::getattr(clean, kDunderSelf).is(cleaner))
        core::setattr(body, kDunderWrapped, core::getattr(clean, kDunderFunc));
    return core::checked(PyMethod_New(body.ptr(), cleaner.ptr()));
}

}  // namespace tidyrig::clean_call
