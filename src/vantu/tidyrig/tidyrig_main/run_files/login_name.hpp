// The invoking user's login name.
#pragma once

#include "tidyrig/core.hpp"

namespace tidyrig::tidyrig_main {

// getpass's login name, or the numeric user id as text when the process's
// user has none (no variable names it and the password database has no
// entry for it).
pybind11::object login_name(const core::Scope& g);

}  // namespace tidyrig::tidyrig_main
