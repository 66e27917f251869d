// The invoking user's login name.
#pragma once

#include <pybind11/pybind11.h>

namespace tidyrig::core {
namespace py = pybind11;

// getpass's login name (the first of LOGNAME, USER, LNAME and USERNAME
// that is set, else the password database's name of the process's user),
// or the numeric user id as text when the process's user has none.
py::object login_name();

}  // namespace tidyrig::core
