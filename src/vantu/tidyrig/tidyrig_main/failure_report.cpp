// The failure text of an error being handled: shown, optionally mailed,
// returned.
#include "secrets/tokens.hpp"
#include "tidyrig_main.hpp"

namespace tidyrig::tidyrig_main {
namespace {

const char* const kDoc =
    "Reports the error being handled and returns its failure text.\n"
    "\n"
    "Must be called inside the handler of `exception`. Option-parsing errors and\n"
    "a failed bring-up worker are shown as their text on standard output; an\n"
    "error that gives its one line (`__tidyrig_one_line__`: a setting that\n"
    "cannot be used, a run-info directory out of room) is logged as that line\n"
    "alone, or not at all when it gives none; other errors are logged with\n"
    "their traceback. With `send_email` the failure text is also mailed to\n"
    "the invoking user.\n";

const core::Name kFormatException{"format_exception"};
const core::Name kFailedToCreateBringupWorker{"FailedToCreateBringupWorker"};
const core::Name kSendEmailToUser{"send_email_to_user"};
const core::Name kOneLine{"__tidyrig_one_line__"};

// Errors the user fixes on the command line: their text says it all.
// The text is compared as a Python text: it may hold surrogate escapes (a
// file name from the command line).
bool shown_as_text(const Scope& g, py::handle exception, const py::str& text) {
    const py::str marker("ArgsParseError");
    if (marker.equal(core::getattr(py::type::of(exception), kDunderName))) return true;
    const int found = PySequence_Contains(text.ptr(), marker.ptr());
    if (found < 0) throw py::error_already_set();
    if (found) return true;
    return py::isinstance(exception, g(kFailedToCreateBringupWorker));
}

}  // namespace

py::object make_process_exception(const Scope& g) {
    return core::function(
        {g.name(), "process_exception", "exception, send_email=True", kDoc},
        [g](py::handle exception, py::handle send_email) {
            py::tuple info = core::call_method(g(kSys), kExcInfo);
            py::object format_exception = g(kFormatException);
            py::str traceback_text = core::join(
                py::str(""), core::call(format_exception, info[py::int_(0)], info[py::int_(1)], info[py::int_(2)]));
            const py::str shown(exception);
            py::object failure =
                py::len(shown) == 0
                    ? core::format(
                          "Tidyrig has failed at an early stage (main) with the following error:\r\n\r\n%S\n%S",
                          shown.ptr(), traceback_text.ptr())
                    : core::format("Tidyrig has failed at an early stage (main).\n%S", traceback_text.ptr());
            if (shown_as_text(g, exception, shown)) {
                // Printed, not logged: masked as a log line would be.
                py::print(core::masked_line(shown, run_tokens(g, py::handle())));
            } else if (py::object one_line = core::lookup_attr(exception, kOneLine)) {
                // An error that says all the user needs in one line gives it
                // (none: the run has said it already).
                py::object line = core::call(one_line);
                if (!line.is_none()) core::call_method(g(kLogger), kError, line);
            } else {
                core::call_method(g(kLogger), kError, failure);
            }
            if (core::truthy(send_email)) {
                try {
                    core::call(g(kSendEmailToUser), failure);
                } catch (py::error_already_set& e) {
                    if (!core::is_ordinary(e)) throw;
                    const core::Handling handling(e);
                    core::call_method(g(kLogger), kError, py::str("Failed to send email."));
                }
            }
            return failure;
        });
}

}  // namespace tidyrig::tidyrig_main
