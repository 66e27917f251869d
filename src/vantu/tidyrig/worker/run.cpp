// The child's body: one clean and its one clean outcome.
#include "worker.hpp"

namespace tidyrig::worker {
namespace {

py::object none() { return py::none(); }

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
    if (core::truthy(self.attr("_debug"))) g("pdb").attr("post_mortem")(tb);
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
    // and the item dropped; check here, with the queue's own pickler, so
    // that an outcome always arrives.
    try {
        g("ForkingPickler").attr("dumps")(outcome);
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
        const core::Handling handling(e);
        outcome = py::make_tuple(name, unsendable_outcome_error(g, name, e), none());
    }
    py::object queue = self.attr("_queue");
    queue.attr("put")(outcome);
    // Flush the outcome into the pipe before the child goes on.
    if (py::hasattr(queue, "close") && py::hasattr(queue, "join_thread")) {
        queue.attr("close")();
        queue.attr("join_thread")();
    }
}

}  // namespace

py::object make_run(const Scope& g, const core::ClassCell& cls) {
    return core::method({g.name(), "TidyrigWorker.run", "self", "Cleans the device (in the child)."},
                        [g, cls](const core::Args& a) {
                            py::object self = a["self"];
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
