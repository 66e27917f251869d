// A service's HTTP answer, read within bounds and quoted in log lines.
#include "publishing/answers.hpp"

#include <algorithm>
#include <string>

namespace tidyrig::tidyrig_main::publishing {
namespace {

// How much of a peer's text a log line quotes, and how many bytes of a body
// are decoded and masked for it: far more than the quote takes, so that a
// secret that starts in the quote is masked whole before it is cut.
constexpr Py_ssize_t kQuotedChars = 300;
constexpr Py_ssize_t kQuotedBytes = 64 * 1024;

const core::Name kClose{"close"};
const core::Name kGet{"get"};
const core::Name kHeaders{"headers"};
const core::Name kStatusCode{"status_code"};
const core::Name kEncoding{"encoding"};

// The Content-Length the answer states, or none when it states none that is
// a plain number.
py::object stated_length(const py::object& response) {
    py::object value = core::call_method(core::getattr(response, kHeaders), kGet, py::str("Content-Length"));
    if (!PyUnicode_Check(value.ptr())) return py::none();
    const std::string digits = py::str(value);
    if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos)
        return py::none();
    return py::int_(std::stoll(digits));
}

// `text` cut to kQuotedChars characters, with "... (<total>)" after it when
// it was longer or `cut` says it is only the start of the text; one line.
py::str quoted(const py::str& text, bool cut, const py::object& total) {
    py::str value = text;
    if (PyUnicode_GET_LENGTH(value.ptr()) > kQuotedChars) {
        value = core::slice(value, 0, kQuotedChars);
        cut = true;
    }
    if (!cut) return core::one_line(value);
    return core::format("%S... (%S)", core::one_line(value).ptr(), total.ptr());
}

// The text of the body's first kQuotedBytes (a character split at their end
// is replaced), in the answer's stated encoding; UTF-8 when it states none
// or one Python does not know.
py::str body_start(const Answer& answer) {
    const Py_ssize_t size = std::min(PyBytes_GET_SIZE(answer.body.ptr()), kQuotedBytes);
    const char* data = PyBytes_AS_STRING(answer.body.ptr());
    py::object encoding = core::getattr(answer.response, kEncoding);
    if (PyUnicode_Check(encoding.ptr())) {
        const char* name = PyUnicode_AsUTF8(encoding.ptr());
        if (name == nullptr) throw py::error_already_set();
        PyObject* text = PyUnicode_Decode(data, size, name, "replace");
        if (text != nullptr) return py::reinterpret_steal<py::str>(text);
        if (!PyErr_ExceptionMatches(PyExc_LookupError)) throw py::error_already_set();
        PyErr_Clear();
    }
    return py::reinterpret_steal<py::str>(core::checked(PyUnicode_DecodeUTF8(data, size, "replace")).release());
}

}  // namespace

Answer read_answer(const py::object& response, core::Deadline& deadline) {
    const auto closing = core::on_scope_exit([&] { core::call_method(response, kClose); });
    Answer answer;
    answer.response = response;
    answer.status = core::to_long(core::getattr(response, kStatusCode));
    core::BoundedBody body = core::read_bounded_body(response, kMaxAnswerBytes);
    answer.complete = body.complete;
    answer.length = body.complete ? py::object(py::int_(body.bytes.size())) : stated_length(response);
    answer.body = py::bytes(body.bytes);
    deadline.stop();
    return answer;
}

py::str quoted_body(const Answer& answer, const core::SecretValues& secrets) {
    py::str text = core::mask_values(body_start(answer), secrets);
    py::object total = answer.length.is_none() ? py::object(core::format("more than %zd bytes", kMaxAnswerBytes))
                                               : py::object(core::format("%S bytes", answer.length.ptr()));
    return quoted(text, !answer.complete || PyBytes_GET_SIZE(answer.body.ptr()) > kQuotedBytes, total);
}

py::str quoted_text(py::handle text) {
    py::str value = py::reinterpret_steal<py::str>(core::checked(PyObject_Str(text.ptr())).release());
    return quoted(value, false, core::format("%zd characters", PyUnicode_GET_LENGTH(value.ptr())));
}

}  // namespace tidyrig::tidyrig_main::publishing
