// Control characters escaped for a log line, in plain C++ over the
// characters.
#include "tidyrig/rules/lines/one_line.hpp"

#include <cstdio>
#include <string>

#include "tidyrig/core/calls.hpp"

namespace tidyrig::core {
namespace {

bool needs_escape(Py_UCS4 c, Tab tab) {
    if (c == '\t') return tab == Tab::escaped;
    return c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0x2028 || c == 0x2029;
}

void append_escape(std::u32string& out, Py_UCS4 c) {
    char buffer[8];
    switch (c) {
        case '\n': out += U"\\n"; return;
        case '\r': out += U"\\r"; return;
        case '\t': out += U"\\t"; return;
        default: break;
    }
    const int written = c < 0x100 ? std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(c))
                                  : std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
    for (int i = 0; i < written; ++i) out += static_cast<char32_t>(buffer[i]);
}

}  // namespace

py::str one_line(py::handle text, Tab tab) {
    py::object value = checked(PyObject_Str(text.ptr()));
    const Py_ssize_t length = PyUnicode_GET_LENGTH(value.ptr());
    const int kind = PyUnicode_KIND(value.ptr());
    const void* data = PyUnicode_DATA(value.ptr());
    Py_ssize_t first = 0;
    while (first < length && !needs_escape(PyUnicode_READ(kind, data, first), tab)) ++first;
    if (first == length) return py::reinterpret_steal<py::str>(value.release());
    std::u32string out;
    out.reserve(static_cast<std::size_t>(length) + 16);
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (needs_escape(c, tab))
            append_escape(out, c);
        else
            out += static_cast<char32_t>(c);
    }
    return py::reinterpret_steal<py::str>(
        checked(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size())))
            .release());
}

}  // namespace tidyrig::core
