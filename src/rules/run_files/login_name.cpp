// The invoking user's login name, for the default log folder, the run's
// records and the report mail (the home offers it to the platform's Python
// code too).
#include "tidyrig/rules/run_files/login_name.hpp"

#include "tidyrig/core/calls.hpp"
#include "tidyrig/core/errors.hpp"
#include "tidyrig/core/scope.hpp"

namespace tidyrig::core {
namespace {

const Name kGetpass{"getpass"}, kGetuser{"getuser"}, kOs{"os"}, kGetuid{"getuid"};

}  // namespace

// A container started under a bare user id has neither a variable nor an
// entry in the password database: getpass then raises (KeyError, OSError
// from 3.13 on), and the user id as text stands in for the name.
py::object login_name() {
    try {
        return call_method(import(kGetpass), kGetuser);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e) || !(e.matches(PyExc_KeyError) || e.matches(PyExc_OSError))) throw;
    }
    return py::str(call_method(import(kOs), kGetuid));
}

}  // namespace tidyrig::core
