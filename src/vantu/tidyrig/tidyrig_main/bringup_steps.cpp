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
    "over the clean files; a configuration that cannot be merged fails the launch.\n";
const char* const kTeardownDoc = "Leaves the bring-up proxy, which tears the topology down.";

const core::Name kKeys{"keys"};
const core::Name kUpdateContainedHelp{"update_contained_help"};
const core::Name kYamlLoader{"YamlLoader"};
const core::Name kBringUp{"BringUp"};
const core::Name kTopologyConfig{"topology_config"};
const core::Name kOutputCleanConfig{"output_clean_config"};
const core::Name kCleanMergeError{"CleanMergeError"};
const core::Keywords kImageSetsKeyword{"image_sets"};
// Order matches the positional values passed with them below: interactive (always True),
// orchestrator, testbed_file, bringup_log_level, clean_config, bringup_clean_config, debug.
const core::Keywords kBringUpKeywords{"interactive",  "orchestrator",         "testbed_file", "bringup_log_level",
                                      "clean_config", "bringup_clean_config", "debug"};

// The orchestrator section: the value under the first key of `bringup`.
py::object orchestrator_section(const Scope& g, py::handle self) {
    // For a `cleaninfo` of `{'bringup': {'x': {...}}}` this returns the inner value under 'x'; a
    // missing attribute or key, an empty `bringup` (IndexError on index 0) or a value of the wrong
    // kind gives an empty dict instead.
    try {
        py::object bringup = core::getattr(self, kCleaninfo)[py::handle(kBringup)];
        py::object first = py::list(core::call_method(bringup, kKeys))[py::int_(0)];
        return bringup[first];
    } catch (py::error_already_set& e) {
        // Only these four lookup errors count as "no section"; anything else goes on.
        if (!(e.matches(PyExc_TypeError) || e.matches(PyExc_KeyError) || e.matches(PyExc_AttributeError) ||
              e.matches(PyExc_IndexError)))
            throw;
        core::call_method(g(kLogger), kDebug, py::str("No bringup clean configuration was found."));
        return py::dict();
    }
}

// The help round. A failure after entering still leaves the proxy, so the
// worker server process does not outlive the constructor; the failure goes
// on, and a failure of that leaving is only logged.
void help_round(const Scope& g, py::handle self) {
    // Runs the teardown only when the launch or the help collection raised; it is dismissed before
    // the normal teardown below.
    auto leaving = core::on_scope_exit([&] {
        try {
            core::call_method(self, kTeardownDynamicTopology);
        } catch (py::error_already_set& exit_error) {
            // Errors that `core::is_ordinary` rejects go on from the teardown; ordinary ones are
            // only logged, so the failure that started the teardown stays the one raised.
            if (!core::is_ordinary(exit_error)) throw;
            core::call_method(g(kLogger), kDebug,
                              core::format("Bringup teardown after a failed help request failed: %S",
                                           py::str(exit_error.value()).ptr()));
        }
    });
    leaving.run([&] {
        core::call_method(self, kLaunchDynamicTopology);
        core::call_method(self, kUpdateContainedHelp);
    });
    // On success the guard is dismissed and the teardown is called directly, so a teardown failure
    // here propagates instead of being only logged.
    leaving.dismiss();
    core::call_method(self, kTeardownDynamicTopology);
}

void merge_output_clean_config(const Scope& g, py::handle self, py::handle output) {
    core::call_method(g(kLogger), kInfo, py::str("Just-in-time clean configuration detected.  Merging ..."));
    py::object files = core::getattr(self, kCleanFiles);
    // A falsy `clean_files` (None or empty) gives no paths; otherwise each path becomes one
    // positional argument of `YamlLoader().load`.
    py::tuple paths = core::truthy(files) ? py::tuple(files) : py::tuple();
    py::object yaml_loader = core::call(g(kYamlLoader));
    // The files are read afresh rather than reusing `cleaninfo`, so the output is merged onto a
    // new copy of what the files say.
    py::object reread = core::checked(PyObject_Call(core::getattr(yaml_loader, kLoad).ptr(), paths.ptr(), nullptr));
    try {
        py::object recursive_update = g(kRecursiveUpdate);
        // `recursive_update` gets the re-read files first and the orchestrator's output second.
        core::call(recursive_update, reread, output);
        py::object file_loader = g(kTidyrigFileLoader);
        // the image options apply to the merged configuration as to the files
        core::setattr(self, kCleaninfo, keeping_tool_logging(g, [&] {
                          // The loader is bound to the testbed that the launch may just have
                          // replaced; `image_sets` is None when the instance has no such
                          // attribute.
                          py::object loader = core::call(file_loader, kTestbedKeyword, core::getattr(self, kTestbed));
                          return core::call(core::getattr(loader, kLoad), kImageSetsKeyword, reread,
                                            core::getattr_or(self, kImageSets, py::none()));
                      }));
    } catch (py::error_already_set& e) {
        // Errors that `core::is_ordinary` rejects go on without this log line or the
        // CleanMergeError wrapping.
        if (!core::is_ordinary(e)) throw;
        const core::Handling handling(e);
        py::object logger = g(kLogger);
        core::call_method(logger, kError, kExcInfoKeyword,
                          core::format("Just-in-time clean configuration could not be merged : %S.",
                                       core::call(g(kTextOfError), e.value()).ptr()),
                          Py_True);
        // The clean would run on a configuration nobody asked for: the
        // launch phase fails instead (the line above told why), and the
        // topology is torn down.
        core::raise_from(
            core::call(g(kCleanMergeError), py::str("Just-in-time clean configuration could not be merged")),
            e.value());
    }
    // After a successful merge, logs a banner and then the merged `cleaninfo` through
    // `pformat_masked`.
    py::object logger = g(kLogger);
    core::call_method(logger, kInfo, core::call(g(kBanner), py::str("Merged Clean Information")));
    logger = g(kLogger);
    core::call_method(logger, kInfo, core::concat(pformat_masked(g, core::getattr(self, kCleaninfo)), py::str("\n")));
}

}  // namespace

// A ValueError subclass, so handlers of ValueError also catch a failed merge.
py::object make_clean_merge_error(const Scope& g) {
    py::dict ns;
    ns["__doc__"] = py::str(
        "The orchestrator's output clean configuration could not be merged; the\n"
        "run's log has told why, so the failure report adds no line.\n");
    // Returns None, so the failure report has no line of its own for this error.
    ns["__tidyrig_one_line__"] =
        core::method({g.name(), "CleanMergeError.__tidyrig_one_line__", "self", "None: the run has said it already."},
                     [](py::handle) { return none(); });
    return core::make_class(g.name(), "CleanMergeError", py::make_tuple(py::handle(PyExc_ValueError)), ns);
}

void add_bringup_steps(const Scope& g, py::dict& ns) {
    const std::string mod = g.name();
    ns["instantiate_bringup_worker_if_required"] = core::method(
        {mod, "TidyrigMain.instantiate_bringup_worker_if_required", "self", kInstantiateDoc}, [g](py::handle self) {
            // Read before the proxy is built: with help, the proxy logs at 'critical' instead of
            // 'info'.
            const bool help = core::truthy(core::getattr(self, kHelpRequested));
            py::object section = orchestrator_section(g, self);
            // Either a non-empty orchestrator section or a named orchestrator is enough; with
            // neither, `bringup` is not set here and the run stays clean-only.
            if (core::truthy(section) || core::truthy(core::getattr(self, kOrchestrator))) {
                py::object bring_up = g(kBringUp);
                core::setattr(self, kBringup,
                              core::call(bring_up, kBringUpKeywords, Py_True, core::getattr(self, kOrchestrator),
                                         core::getattr(self, kTestbedFile), py::str(help ? "critical" : "info"),
                                         core::getattr(self, kCleaninfo), section, core::getattr(self, kDebug)));
                // With a help request, the whole launch, help collection and teardown happen here,
                // before any later phase.
                if (help) help_round(g, self);
                return none();
            }
            core::call_method(g(kLogger), kDebug, py::str("Running in clean-only mode (with bringup disabled)."));
            core::call_method(g(kLogger), kDebug,
                              py::str("No bringup orchestrator has been specified either via the -orchestrator "
                                      "argument or via the clean file."));
            return none();
        });
    ns["launch_dynamic_topology_if_required"] = core::method(
        {mod, "TidyrigMain.launch_dynamic_topology_if_required", "self", kLaunchDoc}, [g](py::handle self) {
            // With no proxy, this does nothing; entering the proxy launches the topology.
            py::object bringup = core::getattr(self, kBringup);
            if (bringup.is_none()) return none();
            core::call_method(bringup, kEnter);
            // A truthy `topology_config` replaces the testbed before the merge, so the merged
            // configuration is loaded against the actual testbed.
            if (core::truthy(core::getattr(bringup, kTopologyConfig))) {
                py::object loader = g(kTestbedLoader);
                core::setattr(self, kTestbed,
                              core::call_method(loader, kLoad, core::getattr(bringup, kTopologyConfig)));
            }
            py::object output = core::getattr(bringup, kOutputCleanConfig);
            // With a falsy output, no merge happens and `cleaninfo` stays as loaded from the
            // files.
            if (!core::truthy(output)) return none();
            merge_output_clean_config(g, self, output);
            return none();
        });
    ns["teardown_dynamic_topology_if_required"] = core::method(
        {mod, "TidyrigMain.teardown_dynamic_topology_if_required", "self", kTeardownDoc}, [](py::handle self) {
            py::object bringup = core::getattr(self, kBringup);
            if (bringup.is_none()) return none();
            // Leaves the proxy as a `with` block ends without an error, passing three Nones to
            // `__exit__`.
            core::call_method(bringup, kExit, Py_None, Py_None, Py_None);
            return none();
        });
}

}  // namespace tidyrig::tidyrig_main
