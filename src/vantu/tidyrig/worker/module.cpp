// Module load: binds standard-library modules and the framework pieces the worker
// uses, then builds the step container and the worker.
#include "shared/bases_entry.hpp"
#include "worker.hpp"

namespace tidyrig::worker {
namespace {

// The module's docstring, set first in load.
const char* const kDoc =
    "Device clean worker.\n"
    "\n"
    "TidyrigWorker is the forked process in which one cleaner cleans one device\n"
    "and hands back one clean outcome on the clean engine's queue; TidyrigSteps\n"
    "is the step container the cleaner receives as `steps`.\n";

void load(py::module_ m) {
    const Scope g(m);
    g.set("__doc__", py::str(kDoc));
    core::mark_infrastructure(g);
    // Standard-library modules bound into the module globals under their own names.
    core::import_modules(g, {"os", "sys", "pdb", "logging", "multiprocessing"});
    // ForkingPickler is what _PickledOutcome's __reduce__ names as its reader.
    core::bind_from(g, "multiprocessing.reduction", {"ForkingPickler"});
    g.set("logger", core::get_logger(g.name()));

    core::bind_from(g, "vantu.trialkit", {"Steps", "StepSource", "getfullargspec", "TestableId", "Passed", "Failed"});
    core::bind_from(g, "vantu.tidyrig.reporter", {"TidyrigDeviceReporter"});
    core::bind_from(g, "vantu.tidyrig.exceptions", {"CleanExceptionWithTraceback", "text_of_error"});
    bases_entry::bind_from_bases(g, {"BaseCleaner"});
    core::bind_from(g, "vantu.tidyrig.tidyrig_traceback", {"format_exception"});

    // The three classes are made last, once every name above is bound in the module globals.
    g.set("_PickledOutcome", make_pickled_outcome(g));
    g.set("TidyrigSteps", make_tidyrig_steps(g));
    g.set("TidyrigWorker", make_tidyrig_worker(g));
}

}  // namespace
}  // namespace tidyrig::worker

// Registers load as the initializer of the worker module.
TIDYRIG_MODULE(worker, tidyrig::worker::load)
