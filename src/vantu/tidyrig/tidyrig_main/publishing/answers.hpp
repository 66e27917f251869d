// A service's HTTP answer read within bounds, and quoted in log lines: a
// peer that sends without end, or more than it should, costs the run at
// most kMaxAnswerBytes and a few hundred characters of log.
#pragma once

#include "tidyrig/core.hpp"
#include "tidyrig/rules.hpp"

namespace tidyrig::tidyrig_main::publishing {
namespace py = pybind11;

using core::kMaxAnswerBytes;

struct Answer {
    // The `requests` response, its connection closed (its body is `body`).
    py::object response;
    // The body as far as it was read.
    py::bytes body;
    long status = 0;
    // The whole body was read: it is no longer than kMaxAnswerBytes.
    bool complete = true;
    // The body's full length in bytes when known: read whole, or stated by
    // the answer's Content-Length; else none.
    py::object length;

    // Only a 2xx answer to the request itself is a success (the request
    // follows no redirect).
    bool success() const { return core::is_success_status(status); }
};

// The body of a streamed `requests` response, read up to kMaxAnswerBytes as
// it came (the request asks for no content coding); the deadline of the
// exchange is stopped once it is read, and the response closed.
Answer read_answer(const py::object& response, core::Deadline& deadline);

// The answer's body for a log line: secrets masked, its first few hundred
// characters with "... (N bytes)" after them when it is longer, one line.
py::str quoted_body(const Answer& answer, const core::SecretValues& secrets);

// A peer's short text (a reason phrase) for a log line: one line, cut the
// same way.
py::str quoted_text(py::handle text);

}  // namespace tidyrig::tidyrig_main::publishing
