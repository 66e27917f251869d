// How a clean is called: the result of a clean whose work never ran fails
// the device, whichever runner called it.
#include "shared/clean_call.hpp"

#include <unistd.h>

#include <stdexcept>

#include "tidyrig/core/coroutine.hpp"

namespace tidyrig::clean_call {
namespace {

const core::Name kClose{"close"}, kCancel{"cancel"}, kDunderClass{"__class__"}, kDunderName{"__name__"};
const core::Name kClean{"clean"}, kName{"name"}, kDunderSelf{"__self__"}, kDunderFunc{"__func__"};
const core::Name kDevice{"device"}, kDunderWrapped{"__wrapped__"};
const core::Name kFutureBlocking{"_asyncio_future_blocking"}, kGetCoro{"get_coro"};
const core::Name kLogDestroyPending{"_log_destroy_pending"}, kGetcoroutinestate{"getcoroutinestate"};
const core::Name kInspect{"inspect"}, kCoroCreated{"CORO_CREATED"}, kChildren{"_children"};
const core::Name kConcurrentFutures{"concurrent.futures"}, kFuture{"Future"}, kCode{"code"};
const core::Name kDone{"done"}, kCancelled{"cancelled"}, kResult{"result"};
const core::Name kOs{"os"}, kExit{"_exit"}, kGetpid{"getpid"}, kSys{"sys"}, kStdout{"stdout"}, kStderr{"stderr"};
const core::Name kFlush{"flush"}, kLogger{"logger"}, kError{"error"};
const core::Name kProcessTree{"vantu.tidyrig.process_tree"}, kCleanAsSubreaper{"clean_as_subreaper"};
const core::Name kSignalGuard{"vantu.tidyrig.signal_guard"}, kInstallSignalHandlers{"install_signal_handlers"};
const core::Keywords kExcInfoKeyword{"exc_info"};

bool is_awaitable(py::handle result) {
    const PyAsyncMethods* async_methods = Py_TYPE(result.ptr())->tp_as_async;
    return async_methods != nullptr && async_methods->am_await != nullptr;
}

// asyncio's own test for its futures and tasks (`asyncio.isfuture`).
bool is_asyncio_future(py::handle result) {
    if (!core::has_attr(py::type::of(result), kFutureBlocking)) return false;
    return !core::getattr(result, kFutureBlocking).is_none();
}

// A future of `concurrent.futures` (an executor's, or one a loop in another
// thread fills): no `__await__`, and its work is none of the clean's.
// Only a module already loaded can have made one.
bool is_concurrent_future(py::handle result) {
    if (result.is_none()) return false;
    PyObject* module = PyDict_GetItemWithError(PyImport_GetModuleDict(), kConcurrentFutures.ptr());
    if (module == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    py::object future_type = core::getattr(module, kFuture);
    return core::check(PyObject_IsInstance(result.ptr(), future_type.ptr())) == 1;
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
// asyncio offers no public way to either: its tasks' `_log_destroy_pending`
// and its gathering's `_children` are used (tests/test_python_private_members.py
// fails when a Python release renames them).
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
    const bool concurrent = is_concurrent_future(result);
    if (!concurrent && (!is_awaitable(result) || !is_asyncio_future(result))) return;
    // The error to report is the clean's: a failure here is only reported.
    try {
        if (concurrent)
            core::call_method(result, kCancel);  // one queued in an executor then never runs
        else
            cancel(result);
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
        e.discard_as_unraisable(py::reinterpret_borrow<py::object>(result));
    }
}

// A future of `concurrent.futures` that is done and was not cancelled when
// the clean returned (one left by a `with` block of an executor, which waits
// for its work): its work ran, and its outcome is the clean's.
bool finished_future(py::handle result) {
    if (!is_concurrent_future(result)) return false;
    return core::truthy(core::call_method(result, kDone)) && !core::truthy(core::call_method(result, kCancelled));
}

// What `clean` returned, when its work never ran; null for any other result.
const char* unstarted_body(py::handle result) {
    if (PyCoro_CheckExact(result.ptr()) || core::is_compiled_coroutine(result)) return "a coroutine";
    if (PyGen_CheckExact(result.ptr())) return "a generator";
    if (PyAsyncGen_CheckExact(result.ptr())) return "an async generator";
    if (is_awaitable(result) || is_concurrent_future(result)) return "an awaitable";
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

// Flushes a standard stream before the process ends without Python's own
// ending (which would flush it); a stream that cannot is passed over.
void flush_quietly(const core::Name& stream) {
    try {
        py::object file = core::getattr(core::import(kSys), stream);
        if (!file.is_none()) core::call_method(file, kFlush);
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
    }
}

// The exit status an exit request asks for, as Python's own exit reads it:
// none is 0, a number that number; anything else (a text) is no status.
bool exit_status_of(const py::error_already_set& e, long& status) {
    if (!e.matches(PyExc_SystemExit)) return false;
    py::object code = core::getattr(e.value(), kCode);
    if (code.is_none()) {
        status = 0;
        return true;
    }
    if (!PyLong_Check(code.ptr())) return false;
    const long value = PyLong_AsLong(code.ptr());
    if (value == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    status = value & 0xFF;
    return true;
}

// Ends a process the clean forked that came back to its runner (`error`:
// what it left the clean with, if anything), before it can report for the
// device: one log line says so, then it ends as `os._exit` ends a process.
[[noreturn]] void end_forked_copy(const core::Scope& g, py::handle device, const py::error_already_set* error) {
    long status = 1;
    if (error == nullptr || !exit_status_of(*error, status)) {
        py::object pid = core::call_method(core::import(kOs), kGetpid);
        py::object name = core::getattr(device, kName);
        if (error == nullptr) {
            core::call_method(g(kLogger), kError,
                              core::format("Process %S, forked by the clean of device '%S', returned from the clean: "
                                           "it ends with status 1 and does not report for the device",
                                           pid.ptr(), name.ptr()));
        } else {
            const core::Handling handling(*error);
            core::call_method(g(kLogger), kError, kExcInfoKeyword,
                              core::format("Process %S, forked by the clean of device '%S', left the clean with an "
                                           "error: it ends with status 1 and does not report for the device",
                                           pid.ptr(), name.ptr()),
                              Py_True);
        }
    }
    flush_quietly(kStdout);
    flush_quietly(kStderr);
    core::call_method(core::import(kOs), kExit, py::int_(status));
    throw std::logic_error("os._exit returned");
}

}  // namespace

py::object call_clean(const core::Scope& g, py::handle cleaner, py::handle clean, py::handle args, py::handle kwargs,
                      py::handle device) {
    // As a process base holds them: a tuple and a dict, whatever was given.
    py::object positional = py::reinterpret_borrow<py::object>(args);
    if (!PyTuple_Check(args.ptr())) positional = core::checked(PySequence_Tuple(args.ptr()));
    py::object keywords = py::reinterpret_borrow<py::object>(kwargs);
    if (!PyDict_Check(kwargs.ptr())) {
        keywords = py::dict();
        core::check(PyDict_Merge(keywords.ptr(), kwargs.ptr(), 1));
    }
    const pid_t runner = getpid();
    py::object result;
    try {
        result = core::checked(PyObject_Call(clean.ptr(), positional.ptr(), keywords.ptr()));
    } catch (py::error_already_set& e) {
        if (getpid() != runner) end_forked_copy(g, device, &e);
        throw;
    }
    if (getpid() != runner) end_forked_copy(g, device, nullptr);
    // Its error, if the work raised, is the clean's.
    if (finished_future(result)) return core::call_method(result, kResult);
    if (const char* kind = unstarted_body(result)) refuse(result, kind, cleaner, device);
    return result;
}

py::object child_clean_method(const core::Scope& g, py::handle cleaner) {
    py::object clean = core::getattr(cleaner, kClean);
    // the process that makes the targets forks the children
    py::object parent_pid = core::call_method(core::import(kOs), kGetpid);
    py::object body =
        core::function({g.name(), "clean", "self, device"}, [g, clean, parent_pid](py::handle self, py::handle device) {
            py::object cleaner_ = py::reinterpret_borrow<py::object>(self);
            py::object device_ = py::reinterpret_borrow<py::object>(device);
            py::object work = core::function({g.name(), "clean", ""}, [g, clean, cleaner_, device_]() {
                py::dict kwargs;
                core::check(PyDict_SetItem(kwargs.ptr(), kDevice.ptr(), device_.ptr()));
                return call_clean(g, cleaner_, clean, py::tuple(), kwargs, device_);
            });
            // The guard answers only in the process that installed it: a
            // mini-clean child is a process of the bring-up and installs it
            // for itself (what its clean starts has Python's own handling).
            core::call_method(core::import(kSignalGuard), kInstallSignalHandlers);
            return core::call_method(core::import(kProcessTree), kCleanAsSubreaper, core::getattr(device, kName),
                                     parent_pid, work);
        });
    if (PyMethod_Check(clean.ptr()) && core::getattr(clean, kDunderSelf).is(cleaner))
        core::setattr(body, kDunderWrapped, core::getattr(clean, kDunderFunc));
    return core::checked(PyMethod_New(body.ptr(), cleaner.ptr()));
}

}  // namespace tidyrig::clean_call
