// Streams an interrupt left half made. Control-C or SIGTERM can land in the
// constructor of a stream (a socket's file, an HTTP answer) before it has
// set what its close reads; when the stream is collected its close fails,
// and Python (from 3.13 on) prints that error with a traceback on the screen
// of a run that ends as it was told to. Once the run was interrupted, such a
// report goes to the task log at debug level; any other report (a close that
// fails otherwise, an error in a finaliser) goes where it went before.
#include "tidyrig_main.hpp"

namespace tidyrig::tidyrig_main {
namespace {

const core::Name kUnraisablehook{"unraisablehook"};
const core::Name kIo{"io"};
const core::Name kIOBase{"IOBase"};
const core::Name kObject{"object"};
const core::Name kExcType{"exc_type"};
const core::Name kExcValue{"exc_value"};
const core::Name kExcTraceback{"exc_traceback"};
const core::Name kGc{"gc"};
const core::Name kCollect{"collect"};

bool left_half_made(py::handle report) {
    return py::isinstance(core::getattr(report, kObject), core::getattr(core::import(kIo), kIOBase)) &&
           py::isinstance(core::getattr(report, kExcValue), py::handle(PyExc_AttributeError));
}

}  // namespace

void HalfMadeStreams::quiet(const Scope& g) {
    if (previous_) return;
    py::object sys = g(kSys);
    py::object previous = core::getattr(sys, kUnraisablehook);
    hook_ = core::function(
        {g.name(), "_report_unraisable", "report",
         "Sends the failed close of a stream an interrupt left half made to the task log; any other report\n"
         "goes to the hook that was in place."},
        [g, previous](py::handle report) {
            if (!left_half_made(report)) return core::call(previous, report);
            const auto error = py::make_tuple(core::getattr(report, kExcType), core::getattr(report, kExcValue),
                                              core::getattr(report, kExcTraceback));
            core::call_method(g(kLogger), kDebug, kExcInfoKeyword,
                              py::str("A stream the interrupt left half made failed its close:"), error);
            return none();
        });
    core::setattr(sys, kUnraisablehook, hook_);
    previous_ = previous;
}

void HalfMadeStreams::give_back(const Scope& g) {
    if (!previous_) return;
    // what the interrupt left in reference cycles is collected while the
    // hook is still ours
    core::call_method(core::import(kGc), kCollect);
    py::object sys = g(kSys);
    if (core::getattr(sys, kUnraisablehook).is(hook_)) core::setattr(sys, kUnraisablehook, previous_);
    previous_ = py::object();
    hook_ = py::object();
}

}  // namespace tidyrig::tidyrig_main
