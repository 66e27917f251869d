// HTTP sessions that read past interim answers. HTTP lets a server send any
// number of 1xx answers ("102 Processing") before the final one; Python's
// client skips only "100 Continue" and would take the others for the answer
// itself, leaving the real one unread.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace tidyrig::core {
namespace py = pybind11;

// A `requests.Session` whose answers are the final ones: every interim 1xx
// answer but "101 Switching Protocols" (which ends HTTP on the connection,
// and which no upload asks for) is read past. `module` names its classes.
py::object final_answer_session(const std::string& module);

}  // namespace tidyrig::core
