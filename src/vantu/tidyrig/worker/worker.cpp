// TidyrigWorker: construction and the result property of the clean worker.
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

using core::Name;

const Name kArgs{"args"};
const Name kGetfullargspec{"getfullargspec"};
const Name kInit{"__init__"};
const Name kLogfile{"logfile"};
const Name kPassed{"Passed"};
const Name kPlugin{"plugin"};
const Name kResult{"__result__"};
const Name kSteps{"steps"};
const Name kTestableId{"TestableId"};
const Name kTidyrigDeviceReporter{"TidyrigDeviceReporter"};
const Name kTidyrigSteps{"TidyrigSteps"};
const Name kTimeout{"timeout"};
const Name kUid{"uid"};
const core::Keywords kParentKeyword{"parent"};
const core::Keywords kProcessKeywords{"target", "kwargs"};

// `name in getfullargspec(clean).args`, one query per name.
bool clean_takes(const Scope& g, py::handle clean, const Name& name) {
    // getfullargspec lists in `args` only the positional-or-keyword parameters, so a name declared
    // keyword-only, or taken through `**kwargs`, is not found here and gets no value in the kwargs
    // built below. A bound method's `self` is listed too.
    py::object args = core::getattr(core::call(g(kGetfullargspec), clean), kArgs);
    // PySequence_Contains gives 1, 0, or -1 on an error; check turns -1 into the raised Python
    // error, so only a real match counts as taken.
    return core::check(PySequence_Contains(args.ptr(), name.ptr())) == 1;
}

}  // namespace

py::object make_tidyrig_worker(const Scope& g) {
    const std::string mod = g.name();
    const auto cls = core::class_cell();
    py::dict ns;
    ns["__doc__"] = kDoc;
    // The order matters: `cleaner_kwargs` and the reporter must exist before the base initialiser
    // receives the clean as its target, and `run` later reads what is set here.
    ns["__init__"] = core::method(
        {mod, "TidyrigWorker.__init__", "self, cleaner, device, reporter, logfile, queue, timeout, debug_=False"},
        [g, cls](py::handle self, py::handle cleaner, py::handle device, py::handle reporter, py::handle logfile,
                 py::handle queue, py::handle timeout, py::handle debug) {
            core::setattr(self, kCleaner, cleaner);
            core::setattr(self, kDevice, device);
            // Only a run reporter without `plugin` gives no parent.
            py::object plugin = core::getattr_or(reporter, kPlugin, py::none());
            // A reporter with no `plugin` attribute gives a TestableId whose parent is None.
            core::setattr(self, kUid, core::call(g(kTestableId), kParentKeyword, core::getattr(device, kName), plugin));
            // The worker's own device reporter, under the run reporter given.
            core::setattr(self, kReporter, core::call(g(kTidyrigDeviceReporter), kParentKeyword, self, reporter));
            core::setattr(self, kLogfile, logfile);
            core::setattr(self, kQueue, queue);
            core::setattr(self, kTimeout, timeout);
            core::setattr(self, kDebug, debug);
            // None in this slot reads back as Passed through the `result` property below.
            core::setattr(self, kResult, py::none());

            // `device` is always passed. `steps` and `reporter` are added only when the clean's
            // signature names them, so a clean that does not take them is never handed an
            // unexpected keyword.
            py::dict kwargs;
            core::check(PyDict_SetItem(kwargs.ptr(), kDevice.ptr(), device.ptr()));
            if (clean_takes(g, core::getattr(cleaner, kClean), kSteps)) {
                // Each worker gets its own steps container, parented to the worker itself.
                py::object steps = core::call(g(kTidyrigSteps), kParentKeyword, self);
                core::check(PyDict_SetItem(kwargs.ptr(), kSteps.ptr(), steps.ptr()));
            }
            if (clean_takes(g, core::getattr(cleaner, kClean), kReporter)) {
                // The worker's own device reporter is passed, not the run reporter that was given.
                py::object own = core::getattr(self, kReporter);
                core::check(PyDict_SetItem(kwargs.ptr(), kReporter.ptr(), own.ptr()));
            }
            // This is the same dict object that the base receives as `kwargs`. The clean in `run`
            // is called with `cleaner_kwargs`, so both hold the same entries.
            core::setattr(self, kCleanerKwargs, kwargs);

            core::call_super(cls, self, kInit, kProcessKeywords, core::getattr(cleaner, kClean), kwargs);
        });
    ns["run"] = make_worker_run(g);

    // For example, a worker whose clean never failed, or one read in the parent, where the child's
    // setter never ran, returns `Passed`.
    py::object get = core::function({mod, "TidyrigWorker.result", "self"}, [g](py::handle self) {
        py::object stored = core::getattr(self, kResult);
        return stored.is_none() ? g(kPassed) : stored;
    });
    // Any value is stored as it is. Storing None makes the getter report Passed again.
    py::object set = core::function({mod, "TidyrigWorker.result", "self, value"},
                                    [](py::handle self, py::handle value) { core::setattr(self, kResult, value); });
    ns["result"] = core::property(get, set, kResultDoc);

    // Taking `Process` from the fork context makes starting a worker fork, whatever start method
    // is the default.
    py::object base = g("multiprocessing").attr("get_context")("fork").attr("Process");
    *cls = core::make_class(mod, "TidyrigWorker", py::make_tuple(base), ns, py::type::of(base));
    return *cls;
}

}  // namespace tidyrig::worker
