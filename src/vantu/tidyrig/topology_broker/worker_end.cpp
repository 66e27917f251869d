// The worker server process's end, as the tool sees it: a bounded wait for
// the process itself, and the error of a worker that died before its
// topology was torn down.
#include "topology_broker.hpp"

namespace tidyrig::topology_broker {
namespace {

const char* const kDiedDoc =
    "The bring-up worker server process ended on its own (a signal, a crash, an\n"
    "exit status other than 0) before its topology was torn down; its one line\n"
    "says how it ended and what became of the topology.";

const Name kPidfdOpen{"pidfd_open"};
const Name kSelect{"select"};
const Name kJoin{"join"};
const Name kSignals{"Signals"};
const Name kWorkerServerDied{"WorkerServerDied"};
const Name kName{"name"};
const Name kBringupWorkerException{"BringupWorkerException"};

// How a process that ended with `exitcode` (as multiprocessing gives it)
// ended, for a line; none for status 0.
py::object how_it_ended(const Scope& g, long exitcode) {
    if (exitcode == 0) return core::none();
    if (exitcode > 0) return core::format("exited with status %ld", exitcode);
    try {
        py::object name = core::getattr(core::call(core::getattr(g(kSignal), kSignals), py::int_(-exitcode)), kName);
        return core::format("was killed by signal %S", name.ptr());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    return core::format("was killed by signal %ld", -exitcode);
}

}  // namespace

bool wait_for_end(const Scope& g, py::handle process, double seconds) {
    if (!core::getattr(process, kExitcode).is_none()) return true;
    // The process's own descriptor: the sentinel pipe that join() waits on
    // stays open as long as a process that inherited it runs (a plug-in's
    // fork, a mini-clean's leftover).
    py::object pidfd;
    try {
        pidfd = core::call_method(g(kOs), kPidfdOpen, core::getattr(process, kPid));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_AttributeError)) throw;
    }
    if (!pidfd) {
        // no pidfd on this system (or the process is reaped already)
        core::call_method(process, kJoin, py::float_(seconds));
        return !core::getattr(process, kExitcode).is_none();
    }
    const auto closing = core::on_scope_exit([&] { core::call_method(g(kOs), kClose, pidfd); });
    py::list watched;
    watched.append(pidfd);
    core::call_method(g(kSelect), kSelect, watched, py::list(), py::list(), py::float_(seconds));
    return !core::getattr(process, kExitcode).is_none();
}

void raise_if_died(const Scope& g, py::handle process, const char* when, const char* outcome) {
    py::object exitcode = core::getattr(process, kExitcode);
    if (exitcode.is_none()) return;
    py::object how = how_it_ended(g, core::to_long(exitcode));
    if (how.is_none()) return;
    core::raise(
        core::call(g(kWorkerServerDied), core::format("Bringup worker server (pid %S) %S %s: %s.",
                                                      core::getattr(process, kPid).ptr(), how.ptr(), when, outcome)));
}

py::object make_worker_server_died(const Scope& g) {
    py::dict ns;
    ns["__doc__"] = py::str(kDiedDoc);
    ns["__tidyrig_one_line__"] =
        core::method({g.name(), "WorkerServerDied.__tidyrig_one_line__", "self", "The error's one line."},
                     [](py::handle self) -> py::object { return py::str(self); });
    return core::make_class(g.name(), "WorkerServerDied", py::make_tuple(g(kBringupWorkerException)), ns);
}

}  // namespace tidyrig::topology_broker
