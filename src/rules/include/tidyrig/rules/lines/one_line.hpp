// A peer's text (an answer's body, a reason phrase, a link) put into a log
// line: its line breaks and other control characters escaped, so that it
// stays one line and cannot forge another.
#pragma once

#include <pybind11/pybind11.h>

namespace tidyrig::core {
namespace py = pybind11;

// Whether the tab stays as it is (a log line) or is escaped too (a mail
// header, where a tab continues a folded line).
enum class Tab { kept, escaped };

// `str(text)` with every control character but the tab (C0, DEL, C1) and
// the line and paragraph separators written as Python writes them in a
// literal ("\n", "\r", "\x1b", "\u2028", and "\t" with Tab::escaped); the
// text itself when it holds none.
py::str one_line(py::handle text, Tab tab = Tab::kept);

}  // namespace tidyrig::core
