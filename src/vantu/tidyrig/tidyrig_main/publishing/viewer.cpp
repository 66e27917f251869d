// The live log viewer: the framework's log viewer command, run beside the
// clean as a child process pointed at the run-info directory; its address is
// logged, once the viewer holds its port, as the numeric address its socket
// holds (a name such as localhost may lead a browser to another program on
// another address), so that the user can open it. It does not outlive the
// tool.
#include <cerrno>
#include <optional>
#include <set>
#include <vector>

#include "publishing/listening_ports.hpp"
#include "publishing/parts.hpp"

namespace tidyrig::tidyrig_main::publishing {
namespace {

// How long a viewer asked to end may take before it is killed.
constexpr double kViewerStopWaitSec = 5.0;
// How long the viewer may take to hold its port before it is taken as not
// started (a loaded machine starts an interpreter slowly), and the pause
// between two looks.
constexpr int kViewerStartWaitSec = 10;
constexpr double kViewerStartPollSec = 0.02;

const core::Name kWatchpaneProcess{"watchpane_process"};
const core::Name kSubprocess{"subprocess"};
const core::Name kPopen{"Popen"};
const core::Name kAtexit{"atexit"};
const core::Name kRegister{"register"};
const core::Name kUnregister{"unregister"};
const core::Name kPoll{"poll"};
const core::Name kTerminate{"terminate"};
const core::Name kWait{"wait"};
const core::Name kTimeoutExpired{"TimeoutExpired"};
const core::Name kSocket{"socket"};
const core::Name kBind{"bind"};
const core::Name kGetsockname{"getsockname"};
const core::Name kWhich{"which"};
const core::Name kStrerror{"strerror"};
const core::Name kExecutable{"executable"};
const core::Name kPid{"pid"};
const core::Name kReturncode{"returncode"};
const core::Name kDunderPath{"__path__"};
const core::Name kMonotonic{"monotonic"};
const core::Keywords kTimeoutKeyword{"timeout"};
const core::Keywords kPathKeyword{"path"};

// The viewer's command, and what runs it in the viewer's own process.
const char* const kViewer = "vantu";
// The launcher's program: the import path's first entry, which `-c` makes
// the working directory (the user's lab, whose files could shadow modules),
// becomes the folder that holds the tool's own `vantu` package.
const char* const kFollowTool =
    "import sys; sys.path[0] = sys.argv.pop(1); from vantu.tidyrig.follow_tool import main; sys.exit(main())";
const char* const kPackage = "vantu";

bool is_set(py::handle value) { return !value.is_none() && !value.equal(py::str("")); }

py::object stop_viewer(const Scope& g, py::handle self);

// A port the kernel has free on `host` now, as text, for a viewer given
// none: its address can then be told. None when the host cannot be bound
// (the viewer then says why).
py::object free_port(py::handle host) {
    py::object socket = core::call_method(core::import(kSocket), kSocket);
    const auto closing = core::on_scope_exit([&] { core::call_method(socket, kClose); });
    try {
        core::call_method(socket, kBind, py::make_tuple(host, 0));
        return py::str(core::call_method(socket, kGetsockname)[py::int_(1)]);
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
    }
    return py::none();
}

// The viewer's program: the one installed beside the interpreter that runs
// the tool, so that a tool run by its full path (cron, CI) starts its own
// install's viewer; the search path's only when there is none there.
py::object viewer_program(const Scope& g, py::handle name) {
    py::object interpreter = core::getattr(g(kSys), kExecutable);
    if (core::truthy(interpreter)) {
        py::object folder = core::call(core::getattr(core::getattr(g(kOs), kPath), kDirname), interpreter);
        // an empty folder would search the working directory
        if (core::truthy(folder)) {
            py::object beside = core::call(core::getattr(g(kShutil), kWhich), kPathKeyword, name, folder);
            if (!beside.is_none()) return beside;
        }
    }
    return core::call_method(g(kShutil), kWhich, name);
}

// The command that runs the viewer `argv` (its program's name first) as a
// process that ends with the tool, even when the tool is killed: a program
// of ours asks for the parent-death signal and then execs the viewer, so no
// code runs in the child between the fork and the exec, where it is unsafe
// once the tool has threads. The viewer's program is found here, so that a
// missing one is the caller's error as Popen would raise it.
py::list followed_by_the_tool(const Scope& g, const py::list& argv) {
    py::object program = viewer_program(g, argv[0]);
    if (program.is_none()) {
        py::object text = core::call_method(g(kOs), kStrerror, py::int_(ENOENT));
        core::raise(core::call(PyExc_FileNotFoundError, py::int_(ENOENT), text, argv[0]));
    }
    // the launcher's modules are in the package this process loaded; the
    // import path entry that holds it is its folder's parent
    py::object package_folder = core::getattr(core::import(kPackage), kDunderPath)[py::int_(0)];
    py::object root = core::call(core::getattr(core::getattr(g(kOs), kPath), kDirname), package_folder);
    py::list command;
    command.append(core::getattr(g(kSys), kExecutable));
    command.append("-c");
    command.append(kFollowTool);
    command.append(root);
    command.append(py::str(core::call_method(g(kOs), kGetpid)));
    command.append(program);
    for (size_t i = 1; i < py::len(argv); ++i) command.append(argv[i]);
    return command;
}

double monotonic(const Scope& g) { return core::to_double(core::call_method(g(kTime), kMonotonic)); }

// What the viewer's process listens on now, read with the interpreter lock
// released: the tables of a busy machine are long, and the tool's other
// threads go on meanwhile.
std::vector<ListeningAddress> listeners_of(long pid) {
    py::gil_scoped_release unlocked;
    return listeners_held_by(pid);
}

std::set<unsigned> ports_in_use() {
    py::gil_scoped_release unlocked;
    return ports_listened_on();
}

// Waits, a bounded time, until the viewer's own process listens on the
// `wanted` port (any port when none): a port another program holds is not
// the viewer's, and the viewer is not asked. Gives the address it listens
// on, or none when the viewer ended or the time ran out.
std::optional<ListeningAddress> wait_for_listener(const Scope& g, py::handle process, std::optional<unsigned> wanted) {
    const long pid = core::to_long(core::getattr(process, kPid));
    const double deadline = monotonic(g) + kViewerStartWaitSec;
    for (;;) {
        for (const ListeningAddress& held : listeners_of(pid))
            if (!wanted || held.port == *wanted) return held;
        if (!core::call_method(process, kPoll).is_none() || monotonic(g) >= deadline) return std::nullopt;
        core::call_method(g(kTime), kSleep, py::float_(kViewerStartPollSec));
    }
}

// The address as a URL writes it: an IPv6 one in brackets.
py::object url_of(const ListeningAddress& held) {
    return core::format(held.ipv6 ? "http://[%s]:%u/" : "http://%s:%u/", held.address.c_str(), held.port);
}

py::object why_not_started(py::handle process, std::optional<unsigned> wanted) {
    if (wanted && ports_in_use().count(*wanted) != 0) return core::format("port %u is in use", *wanted);
    py::object status = core::getattr(process, kReturncode);
    if (!status.is_none()) return core::format("it ended with status %S", status.ptr());
    if (wanted) return core::format("it was not serving on port %u within %d seconds", *wanted, kViewerStartWaitSec);
    return core::format("it was not serving within %d seconds", kViewerStartWaitSec);
}

py::object start_viewer(const Scope& g, py::handle self) {
    py::object runinfo = core::getattr(self, kRuninfoDir);
    if (!core::truthy(core::getattr(self, kWatchpane)) || !is_set(runinfo)) {
        core::setattr(self, kWatchpaneProcess, Py_None);
        return py::none();
    }
    refuse_unusable_viewer_settings(g, self);
    py::object logging = g(kLogging);
    core::call_method(logging, kDebug, core::format("runinfo_dir: %S", runinfo.ptr()));
    py::list argv;
    for (const char* word : {kViewer, "logs", "view"}) argv.append(word);
    argv.append(py::str(runinfo));
    argv.append("--watchpane");
    argv.append("--host");
    py::object host = core::getattr(self, kWatchpaneHost);
    argv.append(host);
    py::object port = core::getattr(self, kWatchpanePort);
    if (!is_set(port)) port = free_port(host);
    if (is_set(port)) {
        argv.append("--port");
        argv.append(port);
    }
    py::object url = core::getattr(self, kWatchpaneCallbackUrl);
    if (is_set(url)) {
        argv.append("--callback-url");
        argv.append(url);
        argv.append("--no-browser");
    }
    py::object token = core::getattr(self, kWatchpaneCallbackToken);
    if (is_set(token)) {
        argv.append("--callback-token");
        argv.append(token);
    }
    argv.append("-q");
    py::object process = core::call_method(g(kSubprocess), kPopen, followed_by_the_tool(g, argv));
    core::setattr(self, kWatchpaneProcess, process);
    // Should the run end on a code path that skips the stop, the viewer
    // still goes when the process exits (and when it is killed, by the
    // parent-death signal).
    core::call_method(core::import(kAtexit), kRegister, core::getattr(self, kStopWatchpane));
    const std::optional<unsigned> wanted = viewer_port(port);
    const std::optional<ListeningAddress> held = wait_for_listener(g, process, wanted);
    if (held) {
        py::object address = url_of(*held);
        core::call_method(g(kLogger), kInfo, core::format("Live log viewer started at %S", address.ptr()));
        return py::none();
    }
    py::object reason = why_not_started(process, wanted);
    // One still starting would serve an address nobody was told.
    stop_viewer(g, self);
    core::call_method(g(kLogger), kWarning, core::format("Live log viewer did not start: %S", reason.ptr()));
    return py::none();
}

// Asks the viewer to end and reaps it, so that no child outlives the run;
// one that does not end in time is killed. Calling it again is harmless.
py::object stop_viewer(const Scope& g, py::handle self) {
    py::object process = core::getattr_or(self, kWatchpaneProcess, py::none());
    if (process.is_none()) return py::none();
    core::call_method(core::import(kAtexit), kUnregister, core::getattr(self, kStopWatchpane));
    if (core::call_method(process, kPoll).is_none()) core::call_method(process, kTerminate);
    // Timed out, or interrupted while waiting: do not leave it running.
    auto killing = core::on_scope_exit([&] {
        core::call_method(process, kKill);
        core::call_method(process, kWait);
    });
    try {
        core::call_method(process, kWait, kTimeoutKeyword, py::float_(kViewerStopWaitSec));
        killing.dismiss();
    } catch (py::error_already_set& e) {
        if (!e.matches(core::getattr(g(kSubprocess), kTimeoutExpired))) throw;
    }
    return py::none();
}

}  // namespace

void add_viewer_members(const Scope& g, py::dict& ns) {
    const std::string mod = g.name();
    ns["start_watchpane"] = core::method({mod, "TidyrigMain.start_watchpane", "self",
                                          "Starts the live log viewer on the run-info directory when asked."},
                                         [g](py::handle self) { return start_viewer(g, self); });
    ns["stop_watchpane"] =
        core::method({mod, "TidyrigMain.stop_watchpane", "self", "Ends the live log viewer, if one was started."},
                     [g](py::handle self) { return stop_viewer(g, self); });
}

}  // namespace tidyrig::tidyrig_main::publishing
