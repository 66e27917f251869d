// Text bound for a mail's header lines: a name there is one line, whatever
// characters it holds.
#include "publishing/mail_headers.hpp"

#include <cstdio>
#include <vector>

namespace tidyrig::tidyrig_main {
namespace {

namespace py = pybind11;

// What a mail reader or Python's line splitting may take for the end of a
// line, or a terminal for a command: C0 and C1 controls, DEL, and the
// Unicode line and paragraph separators.
bool breaks_a_header(Py_UCS4 c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029; }

void append_escape(std::vector<Py_UCS4>& out, Py_UCS4 c) {
    char escape[16];
    if (c == '\n')
        std::snprintf(escape, sizeof escape, "\\n");
    else if (c == '\r')
        std::snprintf(escape, sizeof escape, "\\r");
    else if (c == '\t')
        std::snprintf(escape, sizeof escape, "\\t");
    else if (c < 0x100)
        std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(c));
    else
        std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
    for (const char* p = escape; *p; ++p) out.push_back(static_cast<Py_UCS4>(*p));
}

}  // namespace

py::str header_text(py::handle text) {
    py::str value(text);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(value.ptr());
    bool clean = true;
    for (Py_ssize_t i = 0; i < length && clean; ++i) clean = !breaks_a_header(PyUnicode_READ_CHAR(value.ptr(), i));
    if (clean) return value;
    std::vector<Py_UCS4> out;
    out.reserve(static_cast<std::size_t>(length) + 8);
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(value.ptr(), i);
        if (breaks_a_header(c))
            append_escape(out, c);
        else
            out.push_back(c);
    }
    return py::str(core::checked(
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size()))));
}

}  // namespace tidyrig::tidyrig_main
