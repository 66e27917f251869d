// Text work on exact ASCII strings as plain C++, one allocation per result
// (testbed and clean-file texts are ASCII). Each one says when it cannot
// answer, so that the caller takes Python's own operation and every result
// is the one Python gives.
#pragma once

#include <cstring>
#include <string_view>

#include <pybind11/pybind11.h>

namespace tidyrig::core {
namespace py = pybind11;

// `text` is an exact `str` of ASCII characters: its characters, else empty.
inline bool ascii_chars(PyObject* text, std::string_view& out) {
    if (!PyUnicode_CheckExact(text) || !PyUnicode_IS_ASCII(text)) return false;
    out = std::string_view(static_cast<const char*>(PyUnicode_DATA(text)),
                           static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)));
    return true;
}

// A new exact string of the given ASCII pieces, in one allocation.
template <typename... Pieces>
py::object ascii_concat(const Pieces&... pieces) {
    std::size_t length = 0;
    ((length += pieces.size()), ...);
    PyObject* out = PyUnicode_New(static_cast<Py_ssize_t>(length), 127);
    if (!out) throw py::error_already_set();
    char* at = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(out));
    ((std::memcpy(at, pieces.data(), pieces.size()), at += pieces.size()), ...);
    return py::reinterpret_steal<py::object>(out);
}

// text.replace(text[start:end], value) (every occurrence, left to right,
// none overlapping) for ASCII text and value and a piece of two characters
// or more; false when Python must do it.
inline bool replace_span_ascii(py::handle text, Py_ssize_t start, Py_ssize_t end, py::handle value, py::object& out) {
    std::string_view t, v;
    if (!ascii_chars(text.ptr(), t) || !PyUnicode_Check(value.ptr()) || !PyUnicode_IS_ASCII(value.ptr())) return false;
    v = std::string_view(static_cast<const char*>(PyUnicode_DATA(value.ptr())),
                         static_cast<std::size_t>(PyUnicode_GET_LENGTH(value.ptr())));
    const auto length = static_cast<Py_ssize_t>(t.size());
    const auto clamp = [length](Py_ssize_t i) {
        if (i < 0) i += length;
        return i < 0 ? 0 : (i > length ? length : i);
    };
    start = clamp(start);
    end = clamp(end);
    if (end - start < 2) return false;
    const std::string_view piece = t.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));

    std::size_t count = 0;
    for (std::size_t i = t.find(piece); i != std::string_view::npos; i = t.find(piece, i + piece.size())) ++count;
    const std::size_t size = t.size() - count * piece.size() + count * v.size();
    if (size < 2) return false;  // Python's empty and one-character strings are shared
    PyObject* result = PyUnicode_New(static_cast<Py_ssize_t>(size), 127);
    if (!result) throw py::error_already_set();
    char* at = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(result));
    std::size_t from = 0;
    for (std::size_t i = t.find(piece); i != std::string_view::npos; i = t.find(piece, from)) {
        std::memcpy(at, t.data() + from, i - from);
        at += i - from;
        std::memcpy(at, v.data(), v.size());
        at += v.size();
        from = i + piece.size();
    }
    std::memcpy(at, t.data() + from, t.size() - from);
    out = py::reinterpret_steal<py::object>(result);
    return true;
}

}  // namespace tidyrig::core
