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

const core::Name kGather{"gather"}, kDone{"done"}, kIsClosed{"is_closed"}, kCancel{"cancel"};
const core::Name kCancelled{"cancelled"}, kException{"exception"}, kWait{"wait"};
const core::Name kSetEventLoopPolicy{"set_event_loop_policy"};
const core::Name kLaunchTopologyStep{"_launch_topology"}, kTearDownTopologyStep{"_tear_down_topology"};
const core::Name kWaitForDevicesToBeReady{"_wait_for_devices_to_be_ready"};
const core::Name kWriteFinalActualTbYamlFile{"_write_final_actual_tb_yaml_file"};
const core::Name kTraceback{"traceback"}, kFormatExc{"format_exc"};
const core::Name kTopologyTerminatedDueToSignal{"TopologyTerminatedDueToSignal"};
const core::Name kInstallSignalHandlers{"install_signal_handlers"}, kSignalError{"SignalError"};
const core::Keywords kDoTeardownKeyword{"do_teardown"};

// A member an orchestrator whose construction failed half-way may lack.
py::object member_or(py::handle self, const core::Name& name, py::handle fallback) {
    return core::getattr_or(self, name, fallback);
}

// The stored-error protocol's last step, run on every way out of the
// operation: a stored error is raised as the user-facing error. It is no
// cleanup: on a way out that an error passes, the stored error replaces that
// error, which becomes its context, as the protocol means it to.
void raise_stored_over(const py::error_already_set& passing, const std::function<void()>& raise_stored) {
    const core::Handling handling(passing);
    raise_stored();
}

// The coroutine scheduled as one gathered task on the current event loop,
// run on the orchestrator's loop until the task is complete.
py::object run_gathered(const Scope& g, py::handle self, py::handle coroutine, const core::Name& task_member) {
    py::object task = core::call_method(g(kAsyncio), kGather, coroutine);
    core::setattr(self, task_member, task);
    return core::call_method(core::getattr(self, kEventLoop), kRunUntilComplete, task);
}

// Runs the loop until the task is done, whatever its outcome. The loop's own
// wait on a future never stops for one that ends with an interrupt or an exit
// request (it takes that error to have left the loop already), so the loop
// waits on asyncio.wait, which ends normally in every case.
void run_until_done(const Scope& g, py::handle loop, py::handle task) {
    py::set tasks;
    core::check(PySet_Add(tasks.ptr(), task.ptr()));
    core::call_method(loop, kRunUntilComplete, core::call_method(g(kAsyncio), kWait, tasks));
}

// After a signal (or any error) ended the loop's run while the launch was
// still waiting, the launch is cancelled and runs until it has taken the
// cancellation in, so that it does not go on creating resources while its
// own teardown removes them. A second signal meanwhile stops the wait. A
// launch that ended with an interrupt or an exit request is the error passing
// through already: the stored error replaces it.
void cancel_unfinished_launch(const Scope& g, py::handle self) {
    py::object task = member_or(self, kLaunchTopologyTask, py::none());
    if (task.is_none() || core::truthy(core::call_method(task, kDone))) return;
    py::object loop = core::getattr(self, kEventLoop);
    if (core::truthy(core::call_method(loop, kIsClosed))) return;
    log(g, kDebug, "Cancelling the unfinished launch...");
    core::call_method(task, kCancel);
    try {
        run_until_done(g, loop, task);
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
        const core::Handling handling(e);
        log(g, kDebug, format_text("The launch ended its cancellation with : {!r}", e.value()));
        return;
    }
    if (core::truthy(core::call_method(task, kCancelled))) return;
    // By the error's own type: a task's error is a real exception object, and
    // a type check cannot fail as `__class__` may.
    py::object outcome = core::call_method(task, kException);
    if (!outcome.is_none() && PyObject_TypeCheck(outcome.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_Exception)))
        log(g, kDebug, format_text("The launch ended its cancellation with : {!r}", outcome));
}

// Under the job runner the actual testbed goes into the run-info directory;
// without one there is nowhere to write it (it would land in a folder named
// "None" under the current directory).
void require_run_info_directory(py::handle self) {
    if (!core::truthy(core::getattr(self, kJobkit)) || core::truthy(core::getattr(self, kTbYamlOutputFileName))) return;
    if (!core::truthy(core::getattr(self, kTestbedConfig)) || core::truthy(core::getattr(self, kRuninfoDir))) return;
    core::raise(py::handle(PyExc_ValueError)(
        "The job runner launched the topology without a run-info directory (runinfo_dir): there is no place "
        "for the actual testbed file. Pass runinfo_dir or tb_yaml_output_file_name."));
}

void launch_and_post_launch_steps(const Scope& g, py::handle self) {
    run_gathered(g, self, core::call_method(self, kLaunchTopologyStep), kLaunchTopologyTask);
    if (core::truthy(core::getattr(self, kLoopStoredException))) return;
    log(g, kInfo, "Topology has been launched.");
    // Checked before the mini-clean, so that its time is not spent on a
    // launch that cannot be recorded.
    require_run_info_directory(self);
    core::call_method(self, kWaitForDevicesToBeReady);
    core::call_method(self, kWriteFinalActualTbYamlFile);
}

void on_signal(const Scope& g, py::handle self, const py::error_already_set& e) {
    py::str text(e.value());
    if (py::len(text) > 0) log(g, kInfo, format_text("Received : {}", text));
    log(g, kDebug, core::call_method(g(kTraceback), kFormatExc));
    core::call_method(self, kStoreException, e.value());
    core::call_method(self, kStoreException, core::call(g(kTopologyTerminatedDueToSignal)));
}

void on_launch_error(const Scope& g, py::handle self, const py::error_already_set& e) {
    if (reports_own_failures(self))
        log(g, kError, failure_line("launch_topology failed due to an exception", e.value()));
    core::call_method(self, kStoreException, e.value());
}

void guarded_launch(const Scope& g, py::handle self) {
    try {
        launch_and_post_launch_steps(g, self);
    } catch (py::error_already_set& e) {
        if (e.matches(g(kSignalError))) {
            const core::Handling handling(e);
            on_signal(g, self, e);
        } else if (core::is_ordinary(e)) {
            const core::Handling handling(e);
            on_launch_error(g, self, e);
        } else {
            throw;
        }
    }
}

py::object launch(const Scope& g, py::handle self) {
    if (core::truthy(core::getattr(self, kHelp))) return none();
    log(g, kInfo, "Launching topology...");
    log(g, kDebug, "Installing signal handlers...");
    core::call(g(kInstallSignalHandlers));
    const auto raise_stored = [&] { core::call_method(self, kRaiseStoredExceptionIfPresent); };
    try {
        // Our own cleanup: a launch left waiting stops before the protocol
        // tears the topology down under it.
        auto cancelling = core::on_scope_exit([&] {
            if (core::truthy(core::getattr(self, kLoopStoredException))) cancel_unfinished_launch(g, self);
        });
        cancelling.run([&] { guarded_launch(g, self); });
    } catch (py::error_already_set& passing) {
        // The protocol's last step runs on whatever leaves, an error of the
        // cancellation included; a stored error replaces it.
        raise_stored_over(passing, raise_stored);
        throw;
    }
    raise_stored();
    return none();
}

void run_teardown(const Scope& g, py::handle self) {
    try {
        run_gathered(g, self, core::call_method(self, kTearDownTopologyStep), kTearDownTopologyTask);
        log(g, kInfo, "Topology has been torn down.");
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
        const core::Handling handling(e);
        if (reports_own_failures(self))
            log(g, kError, format_text("tear_down_topology failed due to exception : {}", e.value()));
        core::call_method(self, kStoreException, e.value());
    }
}

// Closes the loop; whoever asks for the current loop later gets a new, open
// one.
void close_loop(const Scope& g, py::handle self) {
    core::call_method(core::getattr(self, kEventLoop), kClose);
    core::call_method(g(kAsyncio), kSetEventLoopPolicy, py::none());
}

void tear_down_block(const Scope& g, py::handle self, py::handle raise_stored_flag) {
    log(g, kInfo, "Tearing down topology...");
    core::setattr(self, kShuttingDown, py::bool_(true));
    const auto raise_stored = [&] {
        if (core::truthy(raise_stored_flag))
            core::call_method(self, kRaiseStoredExceptionIfPresent, kDoTeardownKeyword, py::bool_(false));
    };
    {
        auto closing = core::on_scope_exit([&] { close_loop(g, self); });
        try {
            closing.run([&] { run_teardown(g, self); });
        } catch (py::error_already_set& passing) {
            raise_stored_over(passing, raise_stored);
            throw;
        }
    }  // nothing passed: the loop is closed here, and an error of the close leaves at once
    raise_stored();
}

py::object tear_down(const Scope& g, py::handle self, py::handle raise_stored) {
    const bool skip = core::truthy(member_or(self, kSkipTeardown, py::bool_(false))) &&
                      core::truthy(member_or(self, kJobkit, py::bool_(false)));
    if (skip)
        log(g, kWarning,
            "Topology is not being torn down.  It is now the user's responsibility to tear it down manually.");
    // An orchestrator whose construction failed half-way has no event loop
    // and counts as not shutting down: it only asks the server to stop.
    if (!core::truthy(member_or(self, kHelp, py::bool_(false))) && !skip &&
        core::truthy(member_or(self, kEventLoop, py::none())) &&
        !core::truthy(member_or(self, kShuttingDown, py::bool_(false))))
        tear_down_block(g, self, raise_stored);
    core::call(g(kRequestShutdown));
    return none();
}

core::Step not_implemented_step(const core::Args&) {
    return []() -> py::object { core::raise(py::handle(PyExc_NotImplementedError)()); };
}

}  // namespace

void add_lifecycle_members(const Scope& g, py::dict& ns) {
    const std::string mod = g.name();
    ns["launch_topology"] = core::method({mod, "BringUpWorkerBase.launch_topology", "self", kLaunchDoc},
                                         [g](py::handle self) { return launch(g, self); });
    ns["tear_down_topology"] =
        core::method({mod, "BringUpWorkerBase.tear_down_topology", "self, raise_stored_exception=True", kTearDownDoc},
                     [g](py::handle self, py::handle raise_stored) { return tear_down(g, self, raise_stored); });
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
