// The child's body: one clean and its one clean outcome.
#include "worker.hpp"

namespace tidyrig::worker {
namespace {

using core::none;

py::object class_name(py::handle cleaner) { return cleaner.attr("__class__").attr("__name__"); }

void log_progress(const Scope& g, const char* pattern, py::handle self) {
    py::object text = py::str(pattern).format(self.attr("device").attr("name"), class_name(self.attr("cleaner")));
    g("logger").attr("info")(text);
}

py::str concat(std::initializer_list<py::object> parts) {
    py::list l;
    for (const auto& p : parts) l.append(p);
    return py::str("").attr("join")(l);
}

py::str failure_text(const Scope& g, py::handle self) {
    return concat({py::str("Caught error while attempting to clean device:\n  cleaner = "),
                   class_name(self.attr("cleaner")), py::str("\n   device = "), py::str(self.attr("device")),
                   py::str("\n      pid = "), py::str(g("os").attr("getpid")()), py::str("\n\n")});
}

// Whether the debugger could talk to a user: it reads the process's
// standard input. A stream whose check fails counts as no terminal.
bool stdin_is_terminal(const Scope& g) {
    py::object stdin_ = g("sys").attr("stdin");
    if (stdin_.is_none()) return false;
    try {
        return core::truthy(stdin_.attr("isatty")());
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
        g("pdb").attr("post_mortem")(tb);
        return;
    }
    g("logger").attr("warning")(
        py::str("Not entering the post-mortem debugger for device '{}': standard input is not a terminal")
            .format(self.attr("device").attr("name")));
}

// The `except` clause of the clean: report the failure in the child, keep
// its wrapper for the clean outcome.
void handle_failed_clean(const Scope& g, py::handle self, const py::error_already_set& e) {
    const core::Handling handling(e);
    py::object tb = e.value().attr("__traceback__");
    py::str text = failure_text(g, self);
    py::object err = g("CleanExceptionWithTraceback")(e.value(), self.attr("device").attr("name"));
    self.attr("err") = err;
    self.attr("reporter").attr("add_detail")(py::arg("detail") = text + err.attr("tb"));
    self.attr("result") = g("Failed").attr("clone")(py::arg("reason") = text, py::arg("data") = err.attr("tb"));
    if (core::truthy(self.attr("_debug"))) post_mortem(g, self, tb);
}

// Stands in for an outcome that cannot be pickled: the engine still learns
// that this device's clean went wrong, and why.
py::object unsendable_outcome_error(const Scope& g, py::handle name, const py::error_already_set& pickling) {
    py::object text = py::str("Could not send the clean outcome of device '{}': {}: {}")
                          .format(name, py::type::of(pickling.value()).attr("__name__"), py::str(pickling.value()));
    try {
        core::raise_from(py::handle(PyExc_RuntimeError)(text), pickling.value());
    } catch (py::error_already_set& e) {
        const core::Handling handling(e);
        return g("CleanExceptionWithTraceback")(e.value(), name);
    }
}

void put_outcome(const Scope& g, py::handle self) {
    py::object device = self.attr("device");
    py::object name = device.attr("name");
    py::tuple outcome = py::make_tuple(name, self.attr("err"), device.attr("clean"));
    // The queue pickles in a feeder thread, where a failure is only printed
    // and the item dropped, and the engine unpickles on its side, where a
    // failure cannot be tied to a device. Make both trips here, with the
    // queue's own pickler, so that an outcome the engine can read always
    // arrives.
    try {
        py::object pickler = g("ForkingPickler");
        pickler.attr("loads")(pickler.attr("dumps")(outcome));
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
        const core::Handling handling(e);
        outcome = py::make_tuple(name, unsendable_outcome_error(g, name, e), none());
    }
    py::object queue = self.attr("_queue");
    queue.attr("put")(outcome);
    // In the forked child, flush the outcome into the pipe before the child
    // goes on: the queue is the child's copy and nothing else is sent on it.
    // Run in the process that owns the queue (inline, or by a test), leave
    // it open for the devices after this one; the owner's feeder thread goes
    // on writing, and waiting for it here could deadlock on an outcome larger
    // than the pipe, since the owner reads only after `run` returns.
    const bool in_own_child = g("multiprocessing").attr("current_process")().is(self);
    if (in_own_child && py::hasattr(queue, "close") && py::hasattr(queue, "join_thread")) {
        queue.attr("close")();
        queue.attr("join_thread")();
    }
}

}  // namespace

py::object make_worker_run(const Scope& g, const core::ClassCell& cls) {
    return core::method({g.name(), "TidyrigWorker.run", "self", "Cleans the device (in the child)."},
                        [g, cls](py::object self) {
                            log_progress(g, "Starting to clean device '{}' using '{}'", self);
                            self.attr("err") = none();
                            if (core::truthy(self.attr("_debug"))) g("sys").attr("stdin") = g("open")("/dev/stdin");
                            self.attr("reporter").attr("start")();
                            try {
                                // The base's run calls the target: clean(**cleaner_kwargs).
                                core::super(cls, self).attr("run")();
                            } catch (py::error_already_set& e) {
                                if (!core::is_ordinary(e)) throw;
                                handle_failed_clean(g, self, e);
                            }
                            put_outcome(g, self);
                            log_progress(g, "Finished cleaning device '{}' using '{}'.", self);
                            self.attr("reporter").attr("stop")();
                            return none();
                        });
}

}  // namespace tidyrig::worker
