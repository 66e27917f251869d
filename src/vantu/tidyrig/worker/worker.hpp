// The device clean worker: the per-device clean process and the step
// container handed to cleaners.
#pragma once

#include "tidyrig/core.hpp"
#include "tidyrig/rules.hpp"

namespace tidyrig::worker {
namespace py = pybind11;
using core::Scope;

// Fixed names more than one of the module's files uses.
inline const core::Name kClean{"clean"};
inline const core::Name kCleaner{"cleaner"};
inline const core::Name kCleanerKwargs{"cleaner_kwargs"};
inline const core::Name kDebug{"_debug"};  // the worker's debug flag
inline const core::Name kDevice{"device"};
inline const core::Name kName{"name"};
inline const core::Name kQueue{"_queue"};
inline const core::Name kReporter{"reporter"};
inline const core::Name kStart{"start"};

// TidyrigSteps: the framework's step container that records where each step
// was started.
py::object make_tidyrig_steps(const Scope& g);
// _PickledOutcome: a clean outcome pickled once, put on the queue as it is.
py::object make_pickled_outcome(const Scope& g);
// TidyrigWorker: the forked process in which one cleaner cleans one device.
py::object make_tidyrig_worker(const Scope& g);

// The body of TidyrigWorker.run.
py::object make_worker_run(const Scope& g);

}  // namespace tidyrig::worker
