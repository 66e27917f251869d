// The core's rules for HTTP answers offered to Python code outside the
// modules (the platform's log-archive uploader and log viewer), so that an
// answer is read past its interim parts, judged and bounded alike
// everywhere. Plain built-in functions, as the masking rules are.
#include "home.hpp"

#include "tidyrig/core/errors.hpp"
#include "tidyrig/core/numbers.hpp"
#include "tidyrig/rules/network/final_answers.hpp"
#include "tidyrig/rules/network/http_answers.hpp"

namespace tidyrig::core {
namespace {

// Any Python object is accepted as it is: the handle overload of is_success_status gives false for
// whatever is not an int, so a string or None yields False rather than a TypeError. For example,
// 204 gives True and 302 gives False.
PyObject* is_success_status_entry(PyObject*, PyObject* status) {
    return translate_errors([&]() -> PyObject* { return py::bool_(is_success_status(status)).release().ptr(); });
}

// The first argument is the module itself, because add_http_rules passes the module as self to
// PyCFunction_NewEx. Its __name__ is what names the session's classes.
PyObject* final_answer_session_entry(PyObject* module, PyObject*) {
    return translate_errors([&]() -> PyObject* {
        const std::string name = py::str(py::handle(module).attr("__name__"));
        return final_answer_session(name).release().ptr();
    });
}

PyObject* read_bounded_body_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return translate_errors([&]() -> PyObject* {
        // Under METH_FASTCALL, CPython hands over the bare argument array without checking its
        // length, so the count is checked here. A missing third argument becomes None, which means
        // no deadline.
        if (nargs < 2 || nargs > 3) {
            PyErr_Format(PyExc_TypeError, "read_bounded_body() takes 2 or 3 arguments (%zd given)", nargs);
            return nullptr;
        }
        // A body longer than the limit is cut at the limit. For example, a limit of 10 and a
        // 25-byte body give the first 10 bytes and complete set to false.
        const BoundedBody body = read_bounded_body(args[0], to_ssize(args[1]), nargs == 3 ? args[2] : Py_None);
        return py::make_tuple(py::bytes(body.bytes), py::bool_(body.complete)).release().ptr();
    });
}

PyObject* upload_bound_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return translate_errors([&]() -> PyObject* {
        if (nargs != 2) {
            PyErr_Format(PyExc_TypeError, "upload_bound() takes 2 arguments (%zd given)", nargs);
            return nullptr;
        }
        // The bound is the time-out twice plus the body's time at 64 KiB/s. For example, a
        // time-out of 30 and 655360 body bytes give 30 + 10 + 30 = 70 seconds.
        return py::float_(upload_bound(to_double(args[0]), to_double(args[1]))).release().ptr();
    });
}

// The fast-call entries do not have PyCFunction's signature, so they are cast through a plain
// function pointer. METH_FASTCALL tells CPython how to call them. The table is static because each
// built-in function keeps a pointer to its entry.
PyMethodDef kRules[] = {
    {"is_success_status", is_success_status_entry, METH_O,
     "is_success_status(status, /)\n--\n\nWhether an HTTP status is a success: an int from 200 to 299."},
    {"final_answer_session", final_answer_session_entry, METH_NOARGS,
     "final_answer_session()\n--\n\nA requests.Session whose answers are the final ones: interim 1xx answers "
     "(but 101) are read past."},
    {"read_bounded_body", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(read_bounded_body_entry)),
     METH_FASTCALL,
     "read_bounded_body(response, limit, deadline=None, /)\n--\n\n(body, complete): the body of a streamed requests "
     "response as it came, not decoded, read up to `limit` bytes; `complete` is false when it was longer and cut "
     "there. With a time.monotonic() `deadline`, each read gives what has come, and TimeoutError is raised once it "
     "has passed."},
    {"upload_bound", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(upload_bound_entry)), METH_FASTCALL,
     "upload_bound(timeout, body_bytes, /)\n--\n\nSeconds one upload attempt may take as a whole: the time-out, the "
     "body's time at 64 KiB/s, and the time-out again for the answer."},
};

}  // namespace

void add_http_rules(py::module_ m) {
    for (PyMethodDef& rule : kRules) {
        // Unlike the other rule files, this one passes the module as self, which
        // final_answer_session_entry needs. The new reference is stolen, and a null result means a
        // Python error is already set.
        auto function = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&rule, m.ptr(), m.attr("__name__").ptr()));
        if (!function) throw py::error_already_set();
        m.attr(rule.ml_name) = function;
    }
    // Exposing the limit lets Python callers give read_bounded_body the same 1 MiB bound the core
    // uses.
    m.attr("MAX_ANSWER_BYTES") = py::int_(kMaxAnswerBytes);
}

}  // namespace tidyrig::core
