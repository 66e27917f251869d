// Module load: binds standard-library modules and the orchestrator registry,
// installs the SIGUSR1 console in the loading process, and builds the guard
// and the process's SIGTERM policy.
#include "signal_guard.hpp"

namespace tidyrig::signal_guard {
namespace {

void load(py::module_ m) {
    const Scope g(m);
    core::import_modules(g, {"os", "pdb", "code", "atexit", "signal", "logging", "warnings", "traceback"});
    core::bind_from(g, "vantu.tidyrig.utils", {"bringup_globals"});
    // The other public names (SignalError, the SIGTERM policy, the raised
    // signals) are taken by name, never by a star import.
    g.set("__all__", py::list(py::make_tuple("install_signal_handlers")));
    g.set("logger", core::get_logger(g.name()));
    core::mark_infrastructure(g);

    g.set("_exit_handler", make_exit_handler(g));
    g.set("_install_exit_handler", make_install_exit_handler(g));
    g.set("install_signal_handlers", make_install_signal_handlers(g));
    g.set("_break_into_debug", make_break_into_debug(g));
    // The console replaces whatever SIGUSR1 did before, for good.
    g("signal").attr("signal")(g("signal").attr("SIGUSR1"), g("_break_into_debug"));

    g.set("SignalError", make_signal_error(g));
    // The number of each signal `_signal_handler` raised as SignalError, in
    // order: the serve loop tells from it a signal whose error was dropped.
    g.set("_raised_signals", py::list());
    g.set("_signal_handler", make_signal_handler(g));
    // The guard serves the process that installs it: its forked children
    // start with Python's own handling (a mini-clean child installs the
    // guard for itself).
    g.set("_forget_in_child", make_forget_in_child(g));
    g("os").attr("register_at_fork")(py::arg("after_in_child") = g("_forget_in_child"));
    g.set("raised_signals", make_raised_signals(g));
    add_sigterm_policy(g);
}

}  // namespace
}  // namespace tidyrig::signal_guard

TIDYRIG_MODULE(signal_guard, tidyrig::signal_guard::load)
