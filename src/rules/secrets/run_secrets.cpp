// The run's secret values as the home keeps them, and the masking of what
// a process prints.
#include "tidyrig/rules/secrets/run_secrets.hpp"

#include "home_api.hpp"
#include "tidyrig/core/attributes.hpp"
#include "tidyrig/core/callable.hpp"
#include "tidyrig/core/calls.hpp"
#include "tidyrig/core/names.hpp"
#include "tidyrig/core/numbers.hpp"
#include "tidyrig/core/scope.hpp"
#include "tidyrig/core/values.hpp"
#include "tidyrig/rules/secrets/url_passwords.hpp"

namespace tidyrig::core {
namespace {

const Name kSys{"sys"};
const Name kStdout{"stdout"};
const Name kStderr{"stderr"};
const Name kWrite{"write"};
const Name kFlush{"flush"};
const Name kClose{"close"};
const Name kStream{"_stream"};
const Name kPending{"_pending"};
const Name kMasksRunSecrets{"masks_run_secrets"};
const Name kRfind{"rfind"};

// A line longer than this many characters is written in pieces of that size
// (a secret split between two of them escapes the masking): text that never
// ends a line is not held without end, nor copied over and over.
constexpr Py_ssize_t kLongestHeldLine = 1 << 16;

// Writes to the stream what is pending up to `end` (masked), keeping the rest.
void write_up_to(py::handle self, Py_ssize_t end) {
    py::str pending = getattr(self, kPending);
    if (end <= 0) return;
    setattr(self, kPending,
            py::str(checked(PyUnicode_Substring(pending.ptr(), end, PyUnicode_GET_LENGTH(pending.ptr())))));
    py::object done = checked(PyUnicode_Substring(pending.ptr(), 0, end));
    call_method(getattr(self, kStream), kWrite, mask_run_secrets(done));
}

py::object make_masked_stream_class(const std::string& module) {
    py::dict ns;
    ns["__doc__"] = py::str("A text stream whose lines are written with the run's secrets masked.");
    ns["masks_run_secrets"] = py::bool_(true);
    ns["__init__"] = method({module, "MaskedStream.__init__", "self, stream"}, [](py::handle self, py::handle stream) {
        setattr(self, kStream, stream);
        setattr(self, kPending, py::str(""));
    });
    ns["write"] = method({module, "MaskedStream.write", "self, text"}, [](py::handle self, py::handle text) {
        // Anything but text is the stream's to refuse, as it would.
        if (!PyUnicode_Check(text.ptr())) return call_method(getattr(self, kStream), kWrite, text);
        py::str pending = getattr(self, kPending);
        pending = py::str(checked(PyUnicode_Concat(pending.ptr(), text.ptr())));
        setattr(self, kPending, pending);
        const Py_ssize_t lines_end = to_ssize(call_method(pending, kRfind, py::str("\n"))) + 1;
        const Py_ssize_t held = PyUnicode_GET_LENGTH(pending.ptr());
        write_up_to(self, held - lines_end > kLongestHeldLine ? held : lines_end);
        return py::object(py::int_(PyUnicode_GET_LENGTH(text.ptr())));
    });
    ns["writelines"] =
        method({module, "MaskedStream.writelines", "self, lines"}, [](py::handle self, py::handle lines) {
            for (py::handle line : py::iter(lines)) call_method(self, kWrite, line);
        });
    ns["flush"] = method({module, "MaskedStream.flush", "self"}, [](py::handle self) {
        write_up_to(self, PyUnicode_GET_LENGTH(getattr(self, kPending).ptr()));
        call_method(getattr(self, kStream), kFlush);
    });
    ns["close"] = method({module, "MaskedStream.close", "self"}, [](py::handle self) {
        write_up_to(self, PyUnicode_GET_LENGTH(getattr(self, kPending).ptr()));
        call_method(getattr(self, kStream), kClose);
    });
    ns["__getattr__"] =
        method({module, "MaskedStream.__getattr__", "self, name"}, [](py::handle self, py::handle name) {
            // read past this method: a stream not yet set is missing, not looked for again
            py::object stream = checked(PyObject_GenericGetAttr(self.ptr(), kStream.ptr()));
            return checked(PyObject_GetAttr(stream.ptr(), name.ptr()));
        });
    return make_class(module, "MaskedStream", py::make_tuple(object_type()), ns);
}

}  // namespace

void set_run_secrets(SecretValues values) {
    home_api().set_run_secrets(std::make_shared<const SecretValues>(std::move(values)));
}

py::str masked_line(py::handle text, const SecretValues& values) {
    return mask_url_passwords(mask_values(text, values));
}

py::str mask_run_secrets(py::handle text) {
    const std::shared_ptr<const SecretValues> values = home_api().run_secrets();
    return masked_line(text, *values);
}

void mask_printed_output(const std::string& module) {
    py::object sys = import(kSys);
    py::object masked_stream;
    for (const Name* name : {&kStdout, &kStderr}) {
        py::object stream = getattr(sys, *name);
        if (stream.is_none() || truthy(getattr_or(stream, kMasksRunSecrets, py::bool_(false)))) continue;
        if (!masked_stream) masked_stream = make_masked_stream_class(module);
        setattr(sys, *name, call(masked_stream, stream));
    }
}

}  // namespace tidyrig::core
