// Publishing of a run: the run driver's methods that archive, upload and
// report the run.
#include "publishing/parts.hpp"

namespace tidyrig::tidyrig_main {

void add_publishing_members(const core::Scope& g, py::dict& ns) {
    publishing::add_viewer_members(g, ns);
    publishing::add_archive_members(g, ns);
    publishing::add_upload_members(g, ns);
    publishing::add_report_members(g, ns);
    publishing::add_mail_members(g, ns);
}

}  // namespace tidyrig::tidyrig_main
