// Testbed binding and merge: the members the orchestrator bases get for
// binding a launched topology to the user's logical testbed.
#include "bases.hpp"

namespace tidyrig::bases {

void add_testbed_members(const Scope&, py::dict&, py::dict&) {}

}  // namespace tidyrig::bases
