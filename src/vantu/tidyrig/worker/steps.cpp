// TidyrigSteps: the step container that records where each step started.
#include "worker.hpp"

namespace tidyrig::worker {
namespace {

const char* const kDoc =
    "Step container handed to a cleaner as `steps`.\n"
    "\n"
    "The framework's Steps, except that every step started through it records\n"
    "where it was started (source file name and line) in its `source`.\n";

const char* const kStartDoc =
    "Starts a step through the base and records where it was started.\n"
    "\n"
    "file_ and line name the position; unless both are given, the file name\n"
    "and line of the calling code are taken instead (both none when that\n"
    "position cannot be obtained). Neither reaches the base's start.\n";

const core::Name kCoFilename{"co_filename"};
const core::Name kFCode{"f_code"};
const core::Name kFLineno{"f_lineno"};
const core::Name kSource{"source"};
const core::Name kStepSource{"StepSource"};
const core::Keywords kSourceKeywords{"name", "location"};

struct Position {
    py::object file = py::none();
    py::object line = py::none();
};

// File name and line of the code that called `start`; both none when there
// is none or its lookup fails with an ordinary error. The innermost Python
// frame is the caller's: a C++ body runs no frame of its own.
Position caller_position() {
    // None at all when called straight from C (a bare thread, say).
    PyFrameObject* frame = PyEval_GetFrame();
    if (!frame) return {};
    try {
        py::object f = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(frame));
        Position pos;
        pos.file = core::getattr(core::getattr(f, kFCode), kCoFilename);
        pos.line = core::getattr(f, kFLineno);
        return pos;
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
    }
    return {};
}

}  // namespace

py::object make_tidyrig_steps(const Scope& g) {
    const std::string mod = g.name();
    const auto cls = core::class_cell();
    py::dict ns;
    ns["__doc__"] = kDoc;
    ns["start"] = core::method({mod, "TidyrigSteps.start", "self, *args, file_=None, line=None, **kwargs", kStartDoc},
                               [g, cls](const core::Args& a, py::handle self, py::handle file_, py::handle line) {
                                   py::object step = core::call_super_forwarding(cls, self, kStart, a);
                                   py::object file = py::reinterpret_borrow<py::object>(file_);
                                   py::object at = py::reinterpret_borrow<py::object>(line);
                                   if (file.is_none() || at.is_none()) {
                                       Position pos = caller_position();
                                       file = pos.file;
                                       at = pos.line;
                                   }
                                   core::setattr(step, kSource, core::call(g(kStepSource), kSourceKeywords, file, at));
                                   return step;
                               });
    py::object base = g("Steps");
    *cls = core::make_class(mod, "TidyrigSteps", py::make_tuple(base), ns, py::type::of(base));
    return *cls;
}

}  // namespace tidyrig::worker
