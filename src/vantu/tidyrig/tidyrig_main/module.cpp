// The tool's entry module. Loading it loads the bring-up proxy module first,
// which fixes the load order of the bring-up modules in the main process.
//
// Until the run driver's own load is in place, this binds what the
// publishing methods use and builds a bare run driver class from them.
#include "publishing.hpp"

namespace tidyrig::tidyrig_main {
namespace py = pybind11;

void load(py::module_ m) {
    const core::Scope g(m);
    for (const char* facility : {"os", "sys", "time", "stat", "shutil", "logging", "getpass", "requests", "subprocess"})
        g.set(facility, core::import(facility));
    core::bind_from(g, "io", {"BytesIO"});
    core::bind_from(g, "zipfile", {"ZipFile"});
    core::bind_from(g, "calendar", {"timegm"});
    try {
        core::bind_from(g, "vantu.zarvik.uploadarkive", {"upload_via_rest"});
        g.set("INTERNAL", py::bool_(true));
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
        g.set("INTERNAL", py::bool_(false));
    }
    core::bind_from(g, "vantu.log.utils", {"banner", "str_shortener"});
    core::bind_from(g, "vantu.utils.email", {"EmailMsg"});
    core::bind_from(g, "vantu.utils.utils", {"get_time"});
    core::bind_from(g, "vantu.datastructures", {"TreeNode"});
    core::bind_from(g, "vantu.jobkit.main", {"build_report_tree"});
    core::bind_from(g, "vantu.jobkit.email", {"TEST_RESULT_ROW"});
    core::import("vantu.tidyrig.topology_broker");

    py::list all;
    all.append("TidyrigMain");
    g.set("__all__", all);
    g.set("logger", core::get_logger(g.name()));
    g.set("__tidyrig_infra__", py::bool_(true));
    g.set("DEFAULT_DIR_FORMAT", py::str("Tidyrig_%Y%b%d_%H:%M:%S.%f"));
    g.set("DOMAIN", core::import_from("vantu.settings", "get_setting")("mail_domain", "localhost"));
    g.set("ARCHIVE_TIME_FMT", py::str("%y-%m"));
    g.set("RESULTRA_UPLOAD_MAX_CONSECUTIVE_RETRIES", py::int_(3));
    g.set("RESULTRA_UPLOAD_POST_FAILED_WAIT_SEC", py::int_(1));
    g.set("RESULTRA_UPLOAD_TIMEOUT_SEC", py::int_(10));
    g.set("ERROR_BODY", py::str("!!! an unhandled exception has interrupted execution !!!\n\n"
                                "This may be caused by:\n"
                                "    - keyboard interrupts (ctrl+c)\n\n"
                                "As a consequence:\n"
                                "    - execution crashed and the environment may not be cleaned up\n"
                                "    - Arkive uploading will likely not occur\n"));
    g.set("send_email_to_user", make_send_email_to_user(g));

    py::dict ns;
    add_publishing_members(g, ns);
    g.set("TidyrigMain", core::make_class(g.name(), "TidyrigMain", py::make_tuple(core::object_type()), ns));
}

}  // namespace tidyrig::tidyrig_main

TIDYRIG_MODULE(tidyrig_main, tidyrig::tidyrig_main::load)
