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

const Name kIo{"io"};
const Name kBufferedIOBase{"BufferedIOBase"};
const Name kTextIOWrapper{"TextIOWrapper"};
const Name kBuffer{"buffer"};
const Name kRaw{"_raw"};
const Name kHeld{"_held"};
const Name kEncoding{"encoding"};
const Name kErrors{"errors"};
const Name kLineBuffering{"line_buffering"};
const Name kFlushes{"_flushes"};
const Name kFileno{"fileno"};
const Name kIsatty{"isatty"};
const Name kDecode{"decode"};
const Name kEncode{"encode"};
const Name kRfindBytes{"rfind"};
const Keywords kWrapperKeywords{"encoding", "errors", "line_buffering", "write_through"};
const char* const kSurrogateEscape = "surrogateescape";

// Writes the held bytes up to `end`, masked, to the stream under the
// buffer; a stream that was flushed at each line (a terminal, stderr) is
// flushed again, so lines come out when and in the order they did.
void write_held_up_to(py::handle self, Py_ssize_t end, bool flush) {
    py::bytes held = getattr(self, kHeld);
    if (end > 0) {
        const char* data = PyBytes_AS_STRING(held.ptr());
        const Py_ssize_t size = PyBytes_GET_SIZE(held.ptr());
        setattr(self, kHeld, py::bytes(data + end, static_cast<std::size_t>(size - end)));
        const py::bytes done(data, static_cast<std::size_t>(end));
        const py::object encoding = getattr(self, kEncoding);
        py::object text = call_method(done, kDecode, encoding, py::str(kSurrogateEscape));
        call_method(getattr(self, kRaw), kWrite,
                    call_method(mask_run_secrets(text), kEncode, encoding, py::str(kSurrogateEscape)));
    }
    if (flush || truthy(getattr(self, kFlushes))) call_method(getattr(self, kRaw), kFlush);
}

// A binary stream over the process's own `sys.stdout.buffer` (or stderr's):
// whatever reaches it, from the text layer above or written to `.buffer`
// directly, goes out a line at a time with the run's secrets masked. A
// terminal stays a terminal: the descriptor, `isatty` and every other
// member are those of the stream under it.
py::object make_masked_buffer_class(const std::string& module) {
    py::dict ns;
    ns["__doc__"] = py::str("A binary stream whose lines are written with the run's secrets masked.");
    ns["masks_run_secrets"] = py::bool_(true);
    ns["__init__"] = method({module, "MaskedBuffer.__init__", "self, raw, encoding, flushes"},
                            [](py::handle self, py::handle raw, py::handle encoding, py::handle flushes) {
                                setattr(self, kRaw, raw);
                                setattr(self, kEncoding, encoding);
                                setattr(self, kFlushes, flushes);
                                setattr(self, kHeld, py::bytes(""));
                            });
    ns["writable"] = method({module, "MaskedBuffer.writable", "self"}, [](py::handle) { return py::bool_(true); });
    ns["write"] = method({module, "MaskedBuffer.write", "self, data"}, [](py::handle self, py::handle data) {
        const py::bytes chunk = checked(PyBytes_FromObject(data.ptr()));
        py::bytes held = getattr(self, kHeld);
        PyObject* joined = held.ptr();
        Py_INCREF(joined);
        PyBytes_Concat(&joined, chunk.ptr());
        if (!joined) throw py::error_already_set();
        held = py::reinterpret_steal<py::bytes>(joined);
        setattr(self, kHeld, held);
        const Py_ssize_t lines_end = to_ssize(call_method(held, kRfindBytes, py::bytes("\n"))) + 1;
        const Py_ssize_t size = PyBytes_GET_SIZE(held.ptr());
        if (size - lines_end > kLongestHeldLine)
            write_held_up_to(self, size, false);
        else if (lines_end > 0)
            write_held_up_to(self, lines_end, false);
        return py::object(py::int_(PyBytes_GET_SIZE(chunk.ptr())));
    });
    ns["flush"] = method({module, "MaskedBuffer.flush", "self"}, [](py::handle self) {
        write_held_up_to(self, PyBytes_GET_SIZE(getattr(self, kHeld).ptr()), true);
    });
    ns["fileno"] = method({module, "MaskedBuffer.fileno", "self"},
                          [](py::handle self) { return call_method(getattr(self, kRaw), kFileno); });
    ns["isatty"] = method({module, "MaskedBuffer.isatty", "self"},
                          [](py::handle self) { return call_method(getattr(self, kRaw), kIsatty); });
    // The stream under it is not its own: dropping this one leaves it open,
    // and no warning of an unclosed file is due.
    ns["_dealloc_warn"] =
        method({module, "MaskedBuffer._dealloc_warn", "self, source"}, [](py::handle, py::handle) { return none(); });
    ns["__getattr__"] =
        method({module, "MaskedBuffer.__getattr__", "self, name"}, [](py::handle self, py::handle name) {
            py::object raw = checked(PyObject_GenericGetAttr(self.ptr(), kRaw.ptr()));
            return checked(PyObject_GetAttr(raw.ptr(), name.ptr()));
        });
    return make_class(module, "MaskedBuffer", py::make_tuple(getattr(import(kIo), kBufferedIOBase)), ns);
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

OutputStreams mask_output_from_start(const std::string& module) {
    py::object sys = import(kSys);
    OutputStreams before{getattr(sys, kStdout), getattr(sys, kStderr)};
    py::object buffer_class, stream_class;
    for (const Name* name : {&kStdout, &kStderr}) {
        py::object stream = getattr(sys, *name);
        if (stream.is_none() || truthy(getattr_or(stream, kMasksRunSecrets, py::bool_(false)))) continue;
        py::object buffer = getattr_or(stream, kBuffer, py::none());
        py::object encoding = getattr_or(stream, kEncoding, py::none());
        if (buffer.is_none() || !PyUnicode_Check(encoding.ptr())) {
            // No binary layer to mask: the text layer alone.
            if (!stream_class) stream_class = make_masked_stream_class(module);
            setattr(sys, *name, call(stream_class, stream));
            continue;
        }
        call_method(stream, kFlush);
        if (!buffer_class) buffer_class = make_masked_buffer_class(module);
        py::object line_buffering = getattr_or(stream, kLineBuffering, py::bool_(false));
        py::object masked_buffer = call(buffer_class, buffer, encoding, line_buffering);
        py::object masked = call(getattr(import(kIo), kTextIOWrapper), kWrapperKeywords, masked_buffer, encoding,
                                 getattr_or(stream, kErrors, py::str("strict")), line_buffering, py::bool_(true));
        setattr(masked, kMasksRunSecrets, py::bool_(true));
        setattr(sys, *name, masked);
    }
    return before;
}

void restore_output(const OutputStreams& before) {
    py::object sys = import(kSys);
    const std::pair<const Name*, const py::object*> streams[] = {{&kStdout, &before.stdout_stream},
                                                                 {&kStderr, &before.stderr_stream}};
    for (const auto& [name, original] : streams) {
        py::object now = getattr(sys, *name);
        if (now.is(*original)) continue;
        if (!now.is_none()) call_method(now, kFlush);
        setattr(sys, *name, *original);
    }
}

}  // namespace tidyrig::core
