// Rules for the HTTP answers of the tool's peers: which status is a
// success, and how much of an answer is read.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace tidyrig::core {
namespace py = pybind11;

// Only a 2xx answer is a success: a redirect or an odd code below 400,
// which `requests` calls ok, has not taken what was sent.
inline bool is_success_status(long status) { return status >= 200 && status < 300; }
// The same for a Python value: false for what is not an int.
bool is_success_status(py::handle status);

// The slowest link an upload is given time for, in bytes a second.
constexpr double kSlowestLinkBytesPerSec = 64 * 1024;

// The bound of one upload attempt as a whole, in seconds: the connection's
// time-out, the body's time on the slowest link, and the time-out again for
// the answer. The answer's time is counted in the same bound, not from the
// last write: on a slow link the kernel still holds seconds of the body
// then, which the service has yet to read.
inline double upload_bound(double timeout, double body_bytes) {
    return timeout + body_bytes / kSlowestLinkBytesPerSec + timeout;
}

// The longest answer body the tool and the platform read from a peer; a
// longer one is cut there.
constexpr Py_ssize_t kMaxAnswerBytes = 1024 * 1024;

struct BoundedBody {
    std::string bytes;
    // The whole body was read: it is no longer than the limit.
    bool complete = true;
};

// The body of a `requests` response asked for with `stream=True`, from its
// `raw` stream as it came (not decoded: a small compressed answer cannot
// grow), read up to `limit` bytes; a longer one is cut there. With a
// `deadline` (a `time.monotonic()` value), for work off the main thread
// where no timer serves: each read gives what has come, and once the
// deadline has passed a `TimeoutError` is raised.
BoundedBody read_bounded_body(py::handle response, Py_ssize_t limit, py::handle deadline = py::none());

}  // namespace tidyrig::core
