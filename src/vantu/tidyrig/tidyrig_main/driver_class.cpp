// The run driver class: its operations in their fixed order, the publishing
// ones included.
#include "publishing/publishing.hpp"
#include "run_files/run_files.hpp"
#include "tidyrig_main.hpp"

namespace tidyrig::tidyrig_main {
namespace {

// Fixes the order of names in the class namespace. A listed name that no `add_*` call defined is
// skipped.
const char* const kOrder[] = {"__init__",
                              "write_env_file",
                              "_get_local_usage_help",
                              "_update_local_help",
                              "update_contained_help",
                              "instantiate_bringup_worker_if_required",
                              "launch_dynamic_topology_if_required",
                              "teardown_dynamic_topology_if_required",
                              "do_clean_if_required",
                              "start_watchpane",
                              "stop_watchpane",
                              "configure_logging",
                              "configure_local_parser",
                              "configure_parser",
                              "get_results_zipfile_content",
                              "generate_archive_file",
                              "upload_results_to_resultra_if_required",
                              "upload_results_to_arkive",
                              "generate_task_email_reports",
                              "send_detailed_clean_email_report_to_user",
                              "cleanup",
                              "run"};

}  // namespace

py::object make_tidyrig_main(const Scope& g) {
    py::dict members;
    // Each call fills `members`; a later call that writes the same key replaces the earlier value.
    // `__doc__` comes from `add_construction`.
    add_construction(g, members);
    add_env_record(g, members);
    add_help_members(g, members);
    add_bringup_steps(g, members);
    add_clean_phase(g, members);
    add_logging_setup(g, members);
    add_parser_members(g, members);
    add_run_members(g, members);
    add_publishing_members(g, members);

    py::dict ns;
    ns["__module__"] = g.name();
    ns["__doc__"] = members["__doc__"];
    for (const char* name : kOrder)
        if (members.contains(name)) ns[name] = members[name];
    // Members not in `kOrder` follow in the dict's insertion order. Names already placed,
    // `__doc__` among them, are not copied a second time.
    for (auto item : members)
        if (!ns.contains(item.first)) ns[item.first] = item.second;
    // The class derives from the base `object` type alone.
    return core::make_class(g.name(), "TidyrigMain", py::make_tuple(core::object_type()), ns);
}

}  // namespace tidyrig::tidyrig_main
