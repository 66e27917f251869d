// Launch and teardown: the plug-in's coroutines run to completion on the
// orchestrator's event loop, under the signal guard; errors go through the
// stored-error protocol.
#include <functional>

#include "orchestrator.hpp"
#include "tidyrig/core/coroutine.hpp"

namespace tidyrig::bases {
namespace {

const char* const kLaunchDoc =
    "Installs the signal guard and runs the plug-in's _launch_topology on the event loop, then the\n"
    "post-launch mini-clean and the actual-testbed file. A stored error is raised after teardown.";

const char* const kTearDownDoc =
    "Runs the plug-in's _tear_down_topology once on the event loop, closes the loop, raises a stored\n"
    "error when asked, and asks the worker server to stop serving.";

// A member an orchestrator whose construction failed half-way may lack.
py::object member_or(py::handle self, const char* name, py::handle fallback) {
    return core::getattr_or(self, name, fallback);
}

// Runs `fn`, then `last` on every way out, as `try: fn() finally: last()`:
// an error of `last` replaces the one passing through, with it as context.
void with_finally(const std::function<void()>& fn, const std::function<void()>& last) {
    try {
        fn();
    } catch (py::error_already_set& passing) {
        {
            const core::Handling handling(passing);
            last();
        }
        throw;
    }
    last();
}

// The coroutine scheduled as one gathered task on the current event loop,
// run on the orchestrator's loop until the task is complete.
py::object run_gathered(const Scope& g, py::handle self, py::handle coroutine, const char* task_member) {
    py::object task = g("asyncio").attr("gather")(coroutine);
    py::setattr(self, task_member, task);
    return self.attr("event_loop").attr("run_until_complete")(task);
}

// After a signal (or any error) ended the loop's run while the launch was
// still waiting, the launch is cancelled and runs until it has taken the
// cancellation in, so that it does not go on creating resources while its
// own teardown removes them. A second signal meanwhile stops the wait.
void cancel_unfinished_launch(const Scope& g, py::handle self) {
    py::object task = member_or(self, "launch_topology_task", py::none());
    if (task.is_none() || core::truthy(task.attr("done")())) return;
    py::object loop = self.attr("event_loop");
    if (core::truthy(loop.attr("is_closed")())) return;
    g("logger").attr("debug")("Cancelling the unfinished launch...");
    task.attr("cancel")();
    try {
        loop.attr("run_until_complete")(task);
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e) && !e.matches(g("asyncio").attr("CancelledError"))) throw;
        const core::Handling handling(e);
        if (!e.matches(g("asyncio").attr("CancelledError")))
            g("logger").attr("debug")(py::str("The launch ended its cancellation with : {!r}").format(e.value()));
    }
}

// Under the job runner the actual testbed goes into the run-info directory;
// without one there is nowhere to write it (it would land in a folder named
// "None" under the current directory).
void require_run_info_directory(py::handle self) {
    if (!core::truthy(self.attr("jobkit")) || core::truthy(self.attr("tb_yaml_output_file_name"))) return;
    if (!core::truthy(self.attr("testbed_config")) || core::truthy(self.attr("runinfo_dir"))) return;
    core::raise(py::handle(PyExc_ValueError)(
        "The job runner launched the topology without a run-info directory (runinfo_dir): there is no place "
        "for the actual testbed file. Pass runinfo_dir or tb_yaml_output_file_name."));
}

void launch_and_post_launch_steps(const Scope& g, py::handle self) {
    run_gathered(g, self, self.attr("_launch_topology")(), "launch_topology_task");
    if (core::truthy(self.attr("_loop_stored_exception"))) return;
    g("logger").attr("info")("Topology has been launched.");
    // Checked before the mini-clean, so that its time is not spent on a
    // launch that cannot be recorded.
    require_run_info_directory(self);
    self.attr("_wait_for_devices_to_be_ready")();
    self.attr("_write_final_actual_tb_yaml_file")();
}

void on_signal(const Scope& g, py::handle self, const py::error_already_set& e) {
    py::str text(e.value());
    if (py::len(text) > 0) g("logger").attr("info")(py::str("Received : {}").format(text));
    g("logger").attr("debug")(g("traceback").attr("format_exc")());
    self.attr("_store_exception")(e.value());
    self.attr("_store_exception")(g("TopologyTerminatedDueToSignal")());
}

void on_launch_error(const Scope& g, py::handle self, const py::error_already_set& e) {
    if (reports_own_failures(self))
        g("logger").attr("error")(failure_line("launch_topology failed due to an exception", e.value()));
    self.attr("_store_exception")(e.value());
}

py::object launch(const Scope& g, py::handle self) {
    if (core::truthy(self.attr("help"))) return none();
    g("logger").attr("info")("Launching topology...");
    g("logger").attr("debug")("Installing signal handlers...");
    g("install_signal_handlers")();
    with_finally(
        [&] {
            try {
                launch_and_post_launch_steps(g, self);
            } catch (py::error_already_set& e) {
                if (e.matches(g("SignalError"))) {
                    const core::Handling handling(e);
                    on_signal(g, self, e);
                } else if (core::is_ordinary(e)) {
                    const core::Handling handling(e);
                    on_launch_error(g, self, e);
                } else {
                    throw;
                }
            }
        },
        [&] {
            if (core::truthy(self.attr("_loop_stored_exception"))) cancel_unfinished_launch(g, self);
            self.attr("_raise_stored_exception_if_present")();
        });
    return none();
}

void tear_down_block(const Scope& g, py::handle self, py::handle raise_stored) {
    g("logger").attr("info")("Tearing down topology...");
    self.attr("shutting_down") = py::bool_(true);
    with_finally(
        [&] {
            try {
                run_gathered(g, self, self.attr("_tear_down_topology")(), "tear_down_topology_task");
                g("logger").attr("info")("Topology has been torn down.");
            } catch (py::error_already_set& e) {
                if (!core::is_ordinary(e)) throw;
                const core::Handling handling(e);
                if (reports_own_failures(self))
                    g("logger").attr("error")(
                        py::str("tear_down_topology failed due to exception : {}").format(e.value()));
                self.attr("_store_exception")(e.value());
            }
        },
        [&] {
            self.attr("event_loop").attr("close")();
            // Whoever asks for the current loop later gets a new, open one.
            g("asyncio").attr("set_event_loop_policy")(py::none());
            if (core::truthy(raise_stored))
                self.attr("_raise_stored_exception_if_present")(py::arg("do_teardown") = false);
        });
}

py::object tear_down(const Scope& g, py::handle self, py::handle raise_stored) {
    const bool skip = core::truthy(member_or(self, "skip_teardown", py::bool_(false))) &&
                      core::truthy(member_or(self, "jobkit", py::bool_(false)));
    if (skip)
        g("logger").attr("warning")(
            "Topology is not being torn down.  It is now the user's responsibility to tear it down manually.");
    // An orchestrator whose construction failed half-way has no event loop
    // and counts as not shutting down: it only asks the server to stop.
    if (!core::truthy(member_or(self, "help", py::bool_(false))) && !skip &&
        core::truthy(member_or(self, "event_loop", py::none())) &&
        !core::truthy(member_or(self, "shutting_down", py::bool_(false))))
        tear_down_block(g, self, raise_stored);
    g("request_bringup_worker_server_shutdown")();
    return none();
}

core::Step not_implemented_step(const core::Args&) {
    return []() -> py::object { core::raise(py::handle(PyExc_NotImplementedError)()); };
}

}  // namespace

void add_lifecycle_members(const Scope& g, py::dict& ns) {
    const std::string mod = g.name();
    ns["launch_topology"] = core::method({mod, "BringUpWorkerBase.launch_topology", "self", kLaunchDoc},
                                         [g](const core::Args& a) { return launch(g, a["self"]); });
    ns["tear_down_topology"] =
        core::method({mod, "BringUpWorkerBase.tear_down_topology", "self, raise_stored_exception=True", kTearDownDoc},
                     [g](const core::Args& a) { return tear_down(g, a["self"], a["raise_stored_exception"]); });
    ns["_launch_topology"] = core::coroutine_method(
        {mod, "BringUpWorkerBase._launch_topology", "self",
         "Brings the topology up (a coroutine). Plug-ins implement it: they fill testbed_config and\n"
         "dev_name_xref and call _process_tb_config."},
        not_implemented_step);
    ns["_tear_down_topology"] = core::coroutine_method(
        {mod, "BringUpWorkerBase._tear_down_topology", "self",
         "Takes the topology down and reclaims its resources (a coroutine). Plug-ins implement it."},
        not_implemented_step);
}

}  // namespace tidyrig::bases
