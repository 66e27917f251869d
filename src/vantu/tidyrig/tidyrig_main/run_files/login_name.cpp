// The invoking user's login name, for the default log folder, the run's
// records and the report mail.
#include "run_files/login_name.hpp"

#include "names.hpp"

namespace tidyrig::tidyrig_main {
namespace {

using namespace names;  // NOLINT: the module's own shared names

const core::Name kGetuid{"getuid"};

}  // namespace

// getpass's answer: the first of LOGNAME, USER, LNAME and USERNAME that is
// set, else the password database's name of the process's user. A container
// started under a bare user id has neither: getpass then raises (KeyError,
// OSError from 3.13 on), and the user id as text stands in for the name.
py::object login_name(const core::Scope& g) {
    try {
        return core::call_method(g(kGetpass), kGetuser);
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e) || !(e.matches(PyExc_KeyError) || e.matches(PyExc_OSError))) throw;
    }
    return py::str(core::call_method(g(kOs), kGetuid));
}

}  // namespace tidyrig::tidyrig_main
