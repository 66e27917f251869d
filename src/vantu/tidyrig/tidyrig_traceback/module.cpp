// Module load: binds Python's exception record and frame-summary list and
// builds the filtered formatter, documented as Python documents its own.
#include "tidyrig_traceback.hpp"

namespace tidyrig::tidyrig_traceback {
namespace {

const char* const kDoc =
    "Simpler stack traces for users.\n"
    "\n"
    "A traceback text that leaves out the frames which are internal to the\n"
    "framework or add nothing for support, as a caller's predicate chooses,\n"
    "so that users see the frames that matter to them.\n";

void load(py::module_ m) {
    const Scope g(m);
    g.set("__doc__", py::str(kDoc));
    g.set("__all__", py::list(py::make_tuple("format_exception")));
    core::bind_from(g, "traceback", {"TracebackException", "StackSummary"});

    // Under -OO Python's documentation is gone; ours is then empty too.
    py::object python_doc = core::import("traceback").attr("format_exception").attr("__doc__");
    g.set("format_exception",
          make_format_exception(g, python_doc.is_none() ? std::string() : python_doc.cast<std::string>()));
}

}  // namespace
}  // namespace tidyrig::tidyrig_traceback

TIDYRIG_MODULE(tidyrig_traceback, tidyrig::tidyrig_traceback::load)
