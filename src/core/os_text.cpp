// Operating-system texts with surrogate escapes, both ways.
#include "tidyrig/core/os_text.hpp"

namespace tidyrig::core {

std::string os_bytes(py::handle text) {
    auto encoded = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogateescape"));
    if (!encoded) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
}

py::str os_text(const std::string& bytes) {
    auto decoded = py::reinterpret_steal<py::str>(
        PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogateescape"));
    if (!decoded) throw py::error_already_set();
    return decoded;
}

}  // namespace tidyrig::core
