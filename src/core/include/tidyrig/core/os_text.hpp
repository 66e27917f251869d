// Texts that come from the operating system (the argument vector, file
// names) as Python holds them: a byte that is not UTF-8 is kept as a
// surrogate escape, so that it round-trips instead of failing a conversion.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace tidyrig::core {
namespace py = pybind11;

// The bytes of `text` (a `str`) in UTF-8, surrogate escapes back as the
// bytes they stand for.
std::string os_bytes(py::handle text);

// The `str` of `bytes` as Python decodes the operating system's texts.
py::str os_text(const std::string& bytes);

}  // namespace tidyrig::core
