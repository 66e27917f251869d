// The child's body: one clean and its one clean outcome.
#include "shared/clean_call.hpp"
#include "worker.hpp"

namespace tidyrig::worker {
namespace {

using core::Name;
using core::none;

const Name kAddDetail{"add_detail"};
const Name kCleanExceptionWithTraceback{"CleanExceptionWithTraceback"};
const Name kClose{"close"};
const Name kCurrentProcess{"current_process"};
const Name kDumps{"dumps"};
const Name kDunderClass{"__class__"};
const Name kDunderName{"__name__"};
const Name kDunderTraceback{"__traceback__"};
const Name kErr{"err"};
const Name kFailed{"Failed"};
const Name kClone{"clone"};
const Name kCode{"code"};
const Name kTextOfError{"text_of_error"};
const Name kForkingPickler{"ForkingPickler"};
const Name kFormat{"format"};
const Name kGetpid{"getpid"};
const Name kInfo{"info"};
const Name kIsatty{"isatty"};
const Name kJoinThread{"join_thread"};
const Name kLoads{"loads"};
const Name kLogger{"logger"};
const Name kMultiprocessing{"multiprocessing"};
const Name kOpen{"open"};
const Name kOs{"os"};
const Name kPickledOutcome{"_PickledOutcome"};
const Name kPdb{"pdb"};
const Name kPostMortem{"post_mortem"};
const Name kPut{"put"};
const Name kResultProperty{"result"};
const Name kStdin{"stdin"};
const Name kStop{"stop"};
const Name kSys{"sys"};
const Name kTb{"tb"};
const Name kWarning{"warning"};
const core::Keywords kDetailKeyword{"detail"};
const core::Keywords kCloneKeywords{"reason", "data"};

py::object class_name(py::handle cleaner) { return core::getattr(core::getattr(cleaner, kDunderClass), kDunderName); }

py::object device_name(py::handle self) { return core::getattr(core::getattr(self, kDevice), kName); }

void log_progress(const Scope& g, const char* pattern, py::handle self) {
    py::object text =
        core::call_method(py::str(pattern), kFormat, device_name(self), class_name(core::getattr(self, kCleaner)));
    core::call_method(g(kLogger), kInfo, text);
}

py::str concat(std::initializer_list<py::object> parts) {
    py::list l;
    for (const auto& p : parts) l.append(p);
    return core::join(py::str(""), l);
}

py::str failure_text(const Scope& g, py::handle self) {
    return concat({py::str("Caught error while attempting to clean device:\n  cleaner = "),
                   class_name(core::getattr(self, kCleaner)), py::str("\n   device = "),
                   py::str(core::getattr(self, kDevice)), py::str("\n      pid = "),
                   py::str(core::call_method(g(kOs), kGetpid)), py::str("\n\n")});
}

// Whether the debugger could talk to a user: it reads the process's
// standard input. A stream whose check fails counts as no terminal.
bool stdin_is_terminal(const Scope& g) {
    py::object stdin_ = core::getattr(g(kSys), kStdin);
    if (stdin_.is_none()) return false;
    try {
        return core::truthy(core::call_method(stdin_, kIsatty));
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
    }
    return false;
}

// The debugger on the failed clean's traceback, when someone can answer it.
// Without a terminal it would read whatever the standard input holds: when
// the tool was started without one, that descriptor can be the queue's own
// pipe, and the debugger would swallow the outcomes while the run hangs.
void post_mortem(const Scope& g, py::handle self, py::handle tb) {
    if (stdin_is_terminal(g)) {
        core::call_method(g(kPdb), kPostMortem, tb);
        return;
    }
    core::call_method(
        g(kLogger), kWarning,
        core::call_method(
            py::str("Not entering the post-mortem debugger for device '{}': standard input is not a terminal"), kFormat,
            device_name(self)));
}

// The `except` clause of the clean: report the failure in the child, keep
// its wrapper for the clean outcome.
void handle_failed_clean(const Scope& g, py::handle self, const py::error_already_set& e) {
    const core::Handling handling(e);
    py::object tb = core::getattr(e.value(), kDunderTraceback);
    py::str text = failure_text(g, self);
    py::object err = core::call(g(kCleanExceptionWithTraceback), e.value(), device_name(self));
    core::setattr(self, kErr, err);
    core::call_method(core::getattr(self, kReporter), kAddDetail, kDetailKeyword, text + core::getattr(err, kTb));
    core::setattr(self, kResultProperty,
                  core::call_method(g(kFailed), kClone, kCloneKeywords, text, core::getattr(err, kTb)));
    // A clean that never ran left no traceback to look at.
    if (core::truthy(core::getattr(self, kDebug)) && !tb.is_none()) post_mortem(g, self, tb);
}

// An exit request with a reason (`sys.exit("cannot reach R1: ...")`, the way
// a lab script ends with one): its clean failed with that reason, which the
// record keeps. One with no reason or a status fails the device by its exit.
bool exit_with_reason(const py::error_already_set& e) {
    if (!e.matches(PyExc_SystemExit)) return false;
    py::object code = core::getattr(e.value(), kCode);
    return !code.is_none() && !PyLong_Check(code.ptr());
}

// The clean: the cleaner's `clean` with `cleaner_kwargs` (what the process
// base was given as its target). Its result is ignored, unless it says the
// clean never ran: that clean fails.
void clean(const Scope& g, py::handle self) {
    py::object cleaner = core::getattr(self, kCleaner);
    clean_call::call_clean(g, cleaner, core::getattr(cleaner, kClean), py::tuple(), core::getattr(self, kCleanerKwargs),
                           core::getattr(self, kDevice));
}

// Stands in for an outcome that cannot be pickled: the engine still learns
// that this device's clean went wrong, and why.
py::object unsendable_outcome_error(const Scope& g, py::handle name, const py::error_already_set& pickling) {
    py::object text = core::call_method(py::str("Could not send the clean outcome of device '{}': {}: {}"), kFormat,
                                        name, core::getattr(py::type::of(pickling.value()), kDunderName),
                                        core::call(g(kTextOfError), pickling.value()));
    try {
        core::raise_from(core::call(PyExc_RuntimeError, text), pickling.value());
    } catch (py::error_already_set& e) {
        const core::Handling handling(e);
        return core::call(g(kCleanExceptionWithTraceback), e.value(), name);
    }
}

// The pickler gives a view of its buffer: the bytes are what travels.
py::object dumps(py::handle pickler, py::handle outcome) {
    return core::checked(PyBytes_FromObject(core::call_method(pickler, kDumps, outcome).ptr()));
}

// The outcome, pickled here with the queues' own pickler and read back: the
// engine unpickles on its side, where a failure cannot be tied to a device.
// An outcome that fails either way is replaced by the error saying so.
py::object pickled_outcome(const Scope& g, py::handle name, py::handle err, py::handle clean) {
    py::object pickler = g(kForkingPickler);
    try {
        py::object data = dumps(pickler, py::make_tuple(name, err, clean));
        core::call_method(pickler, kLoads, data);
        return data;
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
        const core::Handling handling(e);
        return dumps(pickler, py::make_tuple(name, unsendable_outcome_error(g, name, e), none()));
    }
}

void put_outcome(const Scope& g, py::handle self) {
    py::object device = core::getattr(self, kDevice);
    py::object name = core::getattr(device, kName);
    py::object data = pickled_outcome(g, name, core::getattr(self, kErr), core::getattr(device, kClean));
    // Both queues the worker is given pickle what they are handed with that
    // pickler: the framework's multiprocessing.Queue in its feeder thread,
    // where a failure is only printed and the item dropped, the engine
    // stand-in's own queue in `put`. Handed the bytes made above, they copy
    // them: the outcome is pickled once.
    py::object queue = core::getattr(self, kQueue);
    core::call_method(queue, kPut, core::call(g(kPickledOutcome), data));
    // The multiprocessing.Queue writes from its feeder thread: in the forked
    // child, flush the outcome into the pipe before the child goes on (the
    // queue is the child's copy and nothing else is sent on it). Run in the
    // process that owns the queue (inline, or by a test), leave it open for
    // the devices after this one; the owner's feeder thread goes on writing,
    // and waiting for it here could deadlock on an outcome larger than the
    // pipe, since the owner reads only after `run` returns. The engine
    // stand-in's queue has written in `put` and has no feeder to wait for.
    const bool in_own_child = core::call_method(g(kMultiprocessing), kCurrentProcess).is(self);
    if (in_own_child && core::has_attr(queue, kClose) && core::has_attr(queue, kJoinThread)) {
        core::call_method(queue, kClose);
        core::call_method(queue, kJoinThread);
    }
}

}  // namespace

py::object make_worker_run(const Scope& g) {
    return core::method({g.name(), "TidyrigWorker.run", "self", "Cleans the device (in the child)."},
                        [g](py::handle self) {
                            // In its own child, all the worker prints (an exit text, the error of a thread, a
                            // warning) is masked as its log lines are.
                            if (core::call_method(g(kMultiprocessing), kCurrentProcess).is(self))
                                core::mask_printed_output(g.name());
                            log_progress(g, "Starting to clean device '{}' using '{}'", self);
                            core::setattr(self, kErr, none());
                            if (core::truthy(core::getattr(self, kDebug)))
                                core::setattr(g(kSys), kStdin, core::call(g(kOpen), py::str("/dev/stdin")));
                            core::call_method(core::getattr(self, kReporter), kStart);
                            try {
                                clean(g, self);
                            } catch (py::error_already_set& e) {
                                if (!core::is_ordinary(e) && !exit_with_reason(e)) throw;
                                handle_failed_clean(g, self, e);
                            }
                            put_outcome(g, self);
                            log_progress(g, "Finished cleaning device '{}' using '{}'.", self);
                            core::call_method(core::getattr(self, kReporter), kStop);
                            return none();
                        });
}

}  // namespace tidyrig::worker
