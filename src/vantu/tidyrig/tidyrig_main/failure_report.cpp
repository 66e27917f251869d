// The failure text of an error being handled: shown, optionally mailed,
// returned.
#include "tidyrig_main.hpp"

namespace tidyrig::tidyrig_main {
namespace {

const char* const kDoc =
    "Reports the error being handled and returns its failure text.\n"
    "\n"
    "Must be called inside the handler of `exception`. Option-parsing errors and\n"
    "a failed bring-up worker are shown as their text on standard output, other\n"
    "errors are logged with their traceback. With `send_email` the failure text\n"
    "is also mailed to the invoking user.\n";

// Errors the user fixes on the command line: their text says it all.
bool shown_as_text(const Scope& g, py::handle exception, const std::string& text) {
    const std::string class_name = py::str(py::type::of(exception).attr("__name__"));
    if (class_name == "ArgsParseError") return true;
    if (text.find("ArgsParseError") != std::string::npos) return true;
    return py::isinstance(exception, g("FailedToCreateBringupWorker"));
}

}  // namespace

py::object make_process_exception(const Scope& g) {
    return core::function(
        {g.name(), "process_exception", "exception, send_email=True", kDoc}, [g](const core::Args& a) {
            py::object exception = a["exception"];
            py::tuple info = g("sys").attr("exc_info")();
            py::str traceback_text = py::str("").attr("join")(
                g("format_exception")(info[py::int_(0)], info[py::int_(1)], info[py::int_(2)]));
            const std::string text = py::str(exception);
            py::object failure =
                text.empty()
                    ? py::str("Tidyrig has failed at an early stage (main) with the following error:\r\n\r\n{}\n{}")
                          .format(text, traceback_text)
                    : py::str("Tidyrig has failed at an early stage (main).\n{}").format(traceback_text);
            if (shown_as_text(g, exception, text))
                py::print(py::str(text));
            else
                g("logger").attr("error")(failure);
            if (core::truthy(a["send_email"])) {
                try {
                    g("send_email_to_user")(failure);
                } catch (py::error_already_set& e) {
                    if (!core::is_ordinary(e)) throw;
                    const core::Handling handling(e);
                    g("logger").attr("error")("Failed to send email.");
                }
            }
            return failure;
        });
}

}  // namespace tidyrig::tidyrig_main
