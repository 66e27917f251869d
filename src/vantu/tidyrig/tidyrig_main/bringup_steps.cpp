// The run's bring-up steps: the proxy's creation (and, for a help request,
// its whole round), the launch phase with the just-in-time clean merge, and
// the teardown phase.
#include "tidyrig_main.hpp"

namespace tidyrig::tidyrig_main {
namespace {

const char* const kInstantiateDoc =
    "Creates the bring-up proxy when the clean configuration has an orchestrator\n"
    "section or an orchestrator is named; with a help request it also enters and\n"
    "leaves it, collecting the help texts of the bring-up option sets.\n";
const char* const kLaunchDoc =
    "Enters the bring-up proxy (launching the topology), takes over the\n"
    "orchestrator's actual testbed and merges its output clean configuration\n"
    "over the clean files.\n";
const char* const kTeardownDoc = "Leaves the bring-up proxy, which tears the topology down.";

// The orchestrator section: the value under the first key of `bringup`.
py::object orchestrator_section(const Scope& g, py::handle self) {
    try {
        py::object bringup = self.attr("cleaninfo")[py::str("bringup")];
        py::object first = py::list(bringup.attr("keys")())[py::int_(0)];
        return bringup[first];
    } catch (py::error_already_set& e) {
        if (!(e.matches(PyExc_TypeError) || e.matches(PyExc_KeyError) || e.matches(PyExc_AttributeError) ||
              e.matches(PyExc_IndexError)))
            throw;
        g("logger").attr("debug")("No bringup clean configuration was found.");
        return py::dict();
    }
}

// The help round. A failure after entering still leaves the proxy, so the
// worker server process does not outlive the constructor.
void help_round(const Scope& g, py::handle self) {
    try {
        self.attr("launch_dynamic_topology_if_required")();
        self.attr("update_contained_help")();
    } catch (py::error_already_set& e) {
        const core::Handling handling(e);
        try {
            self.attr("teardown_dynamic_topology_if_required")();
        } catch (py::error_already_set& exit_error) {
            if (!core::is_ordinary(exit_error)) throw;
            g("logger").attr("debug")(
                py::str("Bringup teardown after a failed help request failed: {}").format(py::str(exit_error.value())));
        }
        throw;
    }
    self.attr("teardown_dynamic_topology_if_required")();
}

void merge_output_clean_config(const Scope& g, py::handle self, py::handle output) {
    g("logger").attr("info")("Just-in-time clean configuration detected.  Merging ...");
    py::object files = self.attr("clean_files");
    py::tuple paths = core::truthy(files) ? py::tuple(files) : py::tuple();
    py::object reread = g("YamlLoader")().attr("load")(*paths);
    try {
        g("recursive_update")(reread, output);
        self.attr("cleaninfo") = g("TidyrigFileLoader")(py::arg("testbed") = self.attr("testbed")).attr("load")(reread);
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
        const core::Handling handling(e);
        g("logger").attr("error")(
            py::str("Just-in-time clean configuration could not be merged : {}.").format(py::str(e.value())),
            py::arg("exc_info") = true);
    }
    g("logger").attr("info")(g("banner")("Merged Clean Information"));
    g("logger").attr("info")(pformat_masked(g, self.attr("cleaninfo")) + py::str("\n"));
}

}  // namespace

void add_bringup_steps(const Scope& g, py::dict& ns) {
    const std::string mod = g.name();
    ns["instantiate_bringup_worker_if_required"] = core::method(
        {mod, "TidyrigMain.instantiate_bringup_worker_if_required", "self", kInstantiateDoc}, [g](const core::Args& a) {
            py::object self = a["self"];
            const bool help = core::truthy(self.attr("help_requested"));
            py::object section = orchestrator_section(g, self);
            if (core::truthy(section) || core::truthy(self.attr("orchestrator"))) {
                self.attr("bringup") =
                    g("BringUp")(py::arg("interactive") = true, py::arg("orchestrator") = self.attr("orchestrator"),
                                 py::arg("testbed_file") = self.attr("testbed_file"),
                                 py::arg("bringup_log_level") = help ? "critical" : "info",
                                 py::arg("clean_config") = self.attr("cleaninfo"),
                                 py::arg("bringup_clean_config") = section, py::arg("debug") = self.attr("debug"));
                if (help) help_round(g, self);
                return none();
            }
            g("logger").attr("debug")("Running in clean-only mode (with bringup disabled).");
            g("logger").attr("debug")(
                "No bringup orchestrator has been specified either via the -orchestrator argument or via the "
                "clean file.");
            return none();
        });
    ns["launch_dynamic_topology_if_required"] = core::method(
        {mod, "TidyrigMain.launch_dynamic_topology_if_required", "self", kLaunchDoc}, [g](const core::Args& a) {
            py::object self = a["self"];
            py::object bringup = self.attr("bringup");
            if (bringup.is_none()) return none();
            bringup.attr("__enter__")();
            if (core::truthy(bringup.attr("topology_config")))
                self.attr("testbed") = g("testbed_loader").attr("load")(bringup.attr("topology_config"));
            py::object output = bringup.attr("output_clean_config");
            if (!core::truthy(output)) return none();
            merge_output_clean_config(g, self, output);
            return none();
        });
    ns["teardown_dynamic_topology_if_required"] = core::method(
        {mod, "TidyrigMain.teardown_dynamic_topology_if_required", "self", kTeardownDoc}, [](const core::Args& a) {
            py::object bringup = a["self"].attr("bringup");
            if (bringup.is_none()) return none();
            bringup.attr("__exit__")(py::none(), py::none(), py::none());
            return none();
        });
}

}  // namespace tidyrig::tidyrig_main
