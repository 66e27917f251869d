// Answers that may be dropped half made. An interrupt (Control-C, the run's
// SIGTERM) can land inside the constructor of http.client's answer before it
// has set `fp`; the close that runs when the object is collected reads `fp`,
// and Python then prints that AttributeError with a traceback on the screen
// of a run that ends as it was told to. Our answer classes have `fp` from
// the start.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace tidyrig::core {
namespace py = pybind11;

// Puts into a class namespace for a subclass of http.client.HTTPResponse
// what lets its objects be dropped half made.
void make_droppable(py::dict& answer_ns);

// An `xmlrpc.client.Transport` that sends `headers` (a list of name and
// value pairs) with each call and whose connections' answers may be dropped
// half made. `module` names its classes.
py::object droppable_xmlrpc_transport(const std::string& module, py::handle headers);

}  // namespace tidyrig::core
