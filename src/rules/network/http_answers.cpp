// Which HTTP status is a success, and an answer's body read within bounds.
#include "tidyrig/rules/network/http_answers.hpp"

#include "tidyrig/core/attributes.hpp"
#include "tidyrig/core/calls.hpp"
#include "tidyrig/core/errors.hpp"
#include "tidyrig/core/names.hpp"
#include "tidyrig/core/numbers.hpp"
#include "tidyrig/core/scope.hpp"

namespace tidyrig::core {
namespace {

const Name kRaw{"raw"};
const Name kRead{"read"};
const Name kRead1{"read1"};
const Name kTime{"time"};
const Name kMonotonic{"monotonic"};
const Keywords kDecodeContent{"decode_content"};
constexpr Py_ssize_t kReadChunkBytes = 64 * 1024;

}  // namespace

bool is_success_status(py::handle status) {
    if (!PyLong_Check(status.ptr())) return false;
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(status.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    return overflow == 0 && is_success_status(value);
}

BoundedBody read_bounded_body(py::handle response, Py_ssize_t limit, py::handle deadline) {
    py::object raw = getattr(response, kRaw);
    const bool timed = !deadline.is_none();
    const double until = timed ? to_double(deadline) : 0;
    py::object time = timed ? py::object(import(kTime)) : py::none();
    // read1 gives what has come (urllib3 2's; read waits for a whole chunk)
    py::object read = timed && has_attr(raw, kRead1) ? getattr(raw, kRead1) : getattr(raw, kRead);
    BoundedBody body;
    while (static_cast<Py_ssize_t>(body.bytes.size()) <= limit) {
        if (timed && to_double(call_method(time, kMonotonic)) > until)
            raise(call(PyExc_TimeoutError, py::str("no whole answer within the time allowed")));
        py::object chunk = call(read, kDecodeContent, py::int_(kReadChunkBytes), py::bool_(false));
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(chunk.ptr(), &data, &size) < 0) throw py::error_already_set();
        if (size == 0) break;
        body.bytes.append(data, static_cast<std::size_t>(size));
    }
    if (static_cast<Py_ssize_t>(body.bytes.size()) > limit) {
        body.bytes.resize(static_cast<std::size_t>(limit));
        body.complete = false;
    }
    return body;
}

}  // namespace tidyrig::core
