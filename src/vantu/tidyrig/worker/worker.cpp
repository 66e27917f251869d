#include "worker.hpp"

namespace tidyrig::worker {
namespace {

const char* const kDoc =
    "The process in which one cleaner cleans one device.\n"
    "\n"
    "Always forked. The child runs the cleaner's clean and puts one clean\n"
    "outcome on the queue: (device name, CleanExceptionWithTraceback or None,\n"
    "device.clean). It is also the testable of the device's report (`uid`,\n"
    "`result`).\n";

const char* const kResultDoc = "Passed until a failed clean sets a failed result (in the child only).";

py::object none() { return py::none(); }

// `name in getfullargspec(clean).args`, one query per name.
bool clean_names(const Scope& g, py::handle clean, const char* name) {
    py::object args = g("getfullargspec")(clean).attr("args");
    const int r = PySequence_Contains(args.ptr(), py::str(name).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace

py::object make_tidyrig_worker(const Scope& g) {
    const std::string mod = g.name();
    const auto cls = core::class_cell();
    py::dict ns;
    ns["__doc__"] = kDoc;
    ns["__init__"] = core::method(
        {mod, "TidyrigWorker.__init__", "self, cleaner, device, reporter, logfile, queue, timeout, debug_=False"},
        [g, cls](const core::Args& a) {
            py::object self = a["self"], cleaner = a["cleaner"], device = a["device"], reporter = a["reporter"];
            self.attr("cleaner") = cleaner;
            self.attr("device") = device;
            // Only a run reporter without `plugin` gives no parent.
            py::object plugin = core::getattr_or(reporter, "plugin", py::none());
            self.attr("uid") = g("TestableId")(device.attr("name"), py::arg("parent") = plugin);
            // The worker's own device reporter, under the run reporter given.
            self.attr("reporter") = g("TidyrigDeviceReporter")(self, py::arg("parent") = reporter);
            self.attr("logfile") = a["logfile"];
            self.attr("_queue") = a["queue"];
            self.attr("timeout") = a["timeout"];
            self.attr("_debug") = a["debug_"];
            self.attr("__result__") = none();

            py::dict kwargs;
            kwargs["device"] = device;
            if (clean_names(g, cleaner.attr("clean"), "steps"))
                kwargs["steps"] = g("TidyrigSteps")(py::arg("parent") = self);
            if (clean_names(g, cleaner.attr("clean"), "reporter")) kwargs["reporter"] = self.attr("reporter");
            self.attr("cleaner_kwargs") = kwargs;

            core::super(cls, self).attr("__init__")(py::arg("target") = cleaner.attr("clean"),
                                                    py::arg("kwargs") = kwargs);
            return none();
        });
    ns["run"] = make_run(g, cls);

    py::object get = core::function({mod, "TidyrigWorker.result", "self"}, [g](const core::Args& a) {
        py::object stored = a["self"].attr("__result__");
        return stored.is_none() ? g("Passed") : stored;
    });
    py::object set = core::function({mod, "TidyrigWorker.result", "self, value"}, [](const core::Args& a) {
        a["self"].attr("__result__") = a["value"];
        return none();
    });
    ns["result"] = core::property(get, set, kResultDoc);

    py::object base = g("multiprocessing").attr("get_context")("fork").attr("Process");
    *cls = core::make_class(mod, "TidyrigWorker", py::make_tuple(base), ns, py::type::of(base));
    return *cls;
}

}  // namespace tidyrig::worker
