// Publishing of a run: the run driver's methods that archive, upload and
// report the run.
#include "publishing.hpp"

namespace tidyrig::tidyrig_main {

void add_publishing_members(const core::Scope&, py::dict&) {}

}  // namespace tidyrig::tidyrig_main
