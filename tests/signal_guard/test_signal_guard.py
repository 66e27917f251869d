"""The signal and exit guard: SignalError, the guarded handlers, the exit
handler and the SIGUSR1 console. Signal dispositions are process-wide, so
every test that installs or sends a signal runs in a fresh interpreter."""

import json
import signal
import warnings

import pytest

GUARDED = ["SIGUSR2", "SIGHUP", "SIGINT", "SIGQUIT", "SIGABRT", "SIGPIPE", "SIGTERM", "SIGBUS", "SIGSYS", "SIGTRAP"]


def test_load_binds_names_and_installs_console(fresh):
    out = fresh("""
        import signal, logging
        signal.signal(signal.SIGUSR1, signal.SIG_IGN)
        import vantu.tidyrig.signal_guard as sg
        assert sg.__tidyrig_infra__ is True
        assert sg.logger is logging.getLogger("vantu.tidyrig.signal_guard")
        assert signal.getsignal(signal.SIGUSR1) is sg._break_into_debug
        from vantu.tidyrig.utils import bringup_globals
        assert sg.bringup_globals is bringup_globals
        # the guarded signals are left alone until install_signal_handlers()
        assert signal.getsignal(signal.SIGTERM) is signal.SIG_DFL
        assert issubclass(sg.SignalError, Exception)
        assert sg.SignalError.__module__ == "vantu.tidyrig.signal_guard"
        print("ok")
    """)
    assert out.stdout.strip() == "ok"


def test_a_star_import_takes_the_handlers_alone_and_the_rest_stays_reachable(fresh):
    # the SIGTERM policy and the raised signals are reached by name, as
    # SignalError is: a star import of the guard must not bring them along
    fresh("""
        import vantu.tidyrig.signal_guard as sg
        taken = {}
        exec("from vantu.tidyrig.signal_guard import *", taken)
        assert sorted(n for n in taken if n != "__builtins__") == ["install_signal_handlers"], sorted(taken)
        assert taken["install_signal_handlers"] is sg.install_signal_handlers
        from vantu.tidyrig.signal_guard import (
            SignalError, give_back_sigterm, raised_signals, sigterm_heard, take_sigterm)
        assert raised_signals() == () and sigterm_heard() is False
        assert take_sigterm() is True and take_sigterm() is False
        give_back_sigterm()
        assert issubclass(SignalError, Exception)
    """)


def test_load_binds_names_in_order(fresh):
    proc = fresh("""
        import json
        import vantu.tidyrig.signal_guard as sg
        print(json.dumps([n for n in vars(sg) if not n.startswith("__") or n in ("__all__", "__tidyrig_infra__")]))
    """)
    assert json.loads(proc.stdout) == [
        "os",
        "pdb",
        "code",
        "atexit",
        "signal",
        "logging",
        "warnings",
        "traceback",
        "bringup_globals",
        "__all__",
        "logger",
        "__tidyrig_infra__",
        "_exit_handler",
        "_install_exit_handler",
        "install_signal_handlers",
        "_break_into_debug",
        "SignalError",
        "_raised_signals",
        "_signal_handler",
        "_forget_in_child",
        "raised_signals",
        "_sigterm_heard",
        "_heard_signal",
        "_sigterm_owner",
        "_interrupt_on_sigterm",
        "take_sigterm",
        "give_back_sigterm",
        "sigterm_heard",
        "heard_signal",
    ]


def test_load_fails_without_registry_mapping(fresh):
    proc = fresh("""
        import sys, types, signal
        import vantu.tidyrig
        sys.modules["vantu.tidyrig.utils"] = types.ModuleType("vantu.tidyrig.utils")
        try:
            import vantu.tidyrig.signal_guard
        except ImportError as e:
            print(e)
        """)
    assert "bringup_globals" in proc.stdout


# --- SignalError ---------------------------------------------------------


@pytest.fixture(scope="module")
def sg():
    import vantu.tidyrig.signal_guard as module

    return module


@pytest.mark.parametrize(
    "signum, signame",
    [
        (11, "SIGSEGV"),
        (100, "100"),
        (2, "SIGINT"),  # not a handler/mask constant of the same value
        (15, "SIGTERM"),
        (signal.SIGTERM, "SIGTERM"),
        ("odd", "odd"),
    ],
)
def test_signal_error_names(sg, signum, signame):
    e = sg.SignalError(signum, None)
    assert e.signum == signum
    assert e.frame is None
    assert e.signame == signame
    assert str(e) == "SIGNAL RECEIVED: " + signame
    assert e.args == ("SIGNAL RECEIVED: " + signame,)


def test_signal_error_text_follows_signame_but_args_do_not(sg):
    e = sg.SignalError(signum=15, frame="f")
    e.signame = "X"
    assert str(e) == "SIGNAL RECEIVED: X"
    assert e.args == ("SIGNAL RECEIVED: SIGTERM",)
    assert e.frame == "f"


def test_signal_error_subclass_decides_the_name(sg):
    class Named(sg.SignalError):
        def _get_signame(self):
            return "custom-%d" % self.signum

    e = Named(3, None)
    assert str(e) == "SIGNAL RECEIVED: custom-3"
    with pytest.raises(Named):
        raise e


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1,), {}, "SignalError.__init__() missing 1 required positional argument: 'frame'"),
        ((1, 2, 3), {}, "SignalError.__init__() takes 3 positional arguments but 4 were given"),
        ((1,), {"signum": 2}, "SignalError.__init__() got multiple values for argument 'signum'"),
    ],
)
def test_signal_error_argument_errors(sg, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        sg.SignalError(*args, **kwargs)
    assert str(info.value) == message


def test_signal_error_doc(sg):
    doc = sg.SignalError.__doc__
    assert doc.startswith("A signal was received.")
    assert "SignalError(100, None)" in doc and "SignalError(11, None)" in doc


# --- guarded handlers ----------------------------------------------------

HANDLER_CASES = {
    # name: (registry entries, signal) -> expected record
    "empty registry absorbs SIGTERM": ([], "SIGTERM"),
    "empty registry absorbs SIGINT": ([], "SIGINT"),
    "false entries are skipped": ([None, 0], "SIGTERM"),
    "live entry, SIGTERM raises": ([{"down": False}], "SIGTERM"),
    "shutting down, SIGTERM only warns": ([{"down": True}], "SIGTERM"),
    "shutting down, SIGUSR2 still raises": ([{"down": True}], "SIGUSR2"),
    "shutting down, SIGQUIT enters debugger": ([{"down": True}], "SIGQUIT"),
    "two entries, SIGQUIT debugger twice": ([{"down": False}, {"down": False}], "SIGQUIT"),
    "first down, second live, SIGHUP": ([{"down": True}, {"down": False}], "SIGHUP"),
    "half-built entry counts as live": ([{"half": True}], "SIGINT"),
}

HANDLER_SCRIPT = """
import json, logging, os, signal, sys, warnings
import vantu.tidyrig.signal_guard as sg
from vantu.tidyrig.utils import bringup_globals

records = []
class Catch(logging.Handler):
    def emit(self, record):
        records.append(("log", record.levelname, record.getMessage()))
sg.logger.addHandler(Catch())
sg.logger.setLevel(logging.DEBUG)
sg.pdb.set_trace = lambda: records.append(("debugger",))

class Orchestrator:
    def __init__(self, down):
        self.shutting_down = down
class HalfBuilt:
    pass

cases = json.loads(sys.argv[1])
sg.install_signal_handlers()
result = {}
for name, (entries, signame) in cases.items():
    registry = []
    for e in entries:
        if isinstance(e, dict):
            registry.append(HalfBuilt() if e.get("half") else Orchestrator(e["down"]))
        else:
            registry.append(e)
    bringup_globals["bringup_instances"][:] = registry
    del records[:]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            os.kill(os.getpid(), getattr(signal, signame))
            raised = None
        except sg.SignalError as e:
            raised = [e.signum, e.signame, str(e), e.frame is not None]
    result[name] = {"records": records[:], "raised": raised,
                    "warnings": [(w.category.__name__, str(w.message)) for w in caught]}
bringup_globals["bringup_instances"][:] = []
print(json.dumps(result))
"""


@pytest.fixture(scope="module")
def handler_results(fresh):
    proc = fresh(HANDLER_SCRIPT, args=[json.dumps(HANDLER_CASES)])
    return json.loads(proc.stdout)


def _debug(text):
    return ["log", "DEBUG", text]


@pytest.mark.parametrize(
    "case, records, raised, warned",
    [
        ("empty registry absorbs SIGTERM", [], None, []),
        ("empty registry absorbs SIGINT", [], None, []),
        ("false entries are skipped", [], None, []),
        (
            "live entry, SIGTERM raises",
            [_debug("Received 15 signal")],
            [15, "SIGTERM", "SIGNAL RECEIVED: SIGTERM", True],
            [],
        ),
        (
            "shutting down, SIGTERM only warns",
            [],
            None,
            [["UserWarning", "Ignoring received 15 signal -- shutting down already"]],
        ),
        (
            "shutting down, SIGUSR2 still raises",
            [_debug("Received exit signal due to async exception (SIGUSR2)")],
            [int(signal.SIGUSR2), "SIGUSR2", "SIGNAL RECEIVED: SIGUSR2", True],
            [],
        ),
        (
            "shutting down, SIGQUIT enters debugger",
            [_debug("Received SIGQUIT : entering debugger"), ["debugger"]],
            None,
            [],
        ),
        (
            "two entries, SIGQUIT debugger twice",
            [_debug("Received SIGQUIT : entering debugger"), ["debugger"]] * 2,
            None,
            [],
        ),
        (
            "first down, second live, SIGHUP",
            [_debug("Received 1 signal")],
            [1, "SIGHUP", "SIGNAL RECEIVED: SIGHUP", True],
            [["UserWarning", "Ignoring received 1 signal -- shutting down already"]],
        ),
        (
            "half-built entry counts as live",
            [_debug("Received 2 signal")],
            [2, "SIGINT", "SIGNAL RECEIVED: SIGINT", True],
            [],
        ),
    ],
)
def test_guarded_handler(handler_results, case, records, raised, warned):
    got = handler_results[case]
    assert got["records"] == records
    assert got["raised"] == raised
    assert got["warnings"] == warned


def test_install_signal_handlers_sets_all_ten_and_can_repeat(fresh):
    proc = fresh(
        """
        import signal, json
        import vantu.tidyrig.signal_guard as sg
        assert sg.install_signal_handlers() is None
        sg.install_signal_handlers()
        print(json.dumps({n: signal.getsignal(getattr(signal, n)) is sg._signal_handler
                          for n in %r}))
    """
        % GUARDED
    )
    assert json.loads(proc.stdout) == {n: True for n in GUARDED}


FORKED_SCRIPT = """
import os, signal, sys, time
import vantu.tidyrig.signal_guard as sg
from vantu.tidyrig.utils import bringup_globals

class Orchestrator:
    shutting_down = False

who, signame = sys.argv[1:]
bringup_globals["bringup_instances"][:] = [Orchestrator()]
sg.install_signal_handlers()
pid = os.getpid() if who == "installer" else os.fork()
if pid == 0:
    if who == "reinstalled":
        sg.install_signal_handlers()
    try:
        os.kill(os.getpid(), getattr(signal, signame))
        time.sleep(0.5)
        os.write(1, b"went on\\n")
    except sg.SignalError as error:
        os.write(1, ("%s\\n" % error).encode())
    except KeyboardInterrupt:
        os.write(1, b"KeyboardInterrupt\\n")
    os._exit(0)
if who == "installer":
    try:
        os.kill(pid, getattr(signal, signame))
        time.sleep(0.5)
    except sg.SignalError as error:
        print(error)
    sys.exit(0)
_, status = os.waitpid(pid, 0)
if os.WIFSIGNALED(status):
    print("killed by", signal.Signals(os.WTERMSIG(status)).name)
"""


@pytest.mark.parametrize(
    "who, signame, outcome",
    [
        # the process that installed the guard, and a child that installed it
        # for itself (a mini-clean child), take the signal as an error
        ("installer", "SIGTERM", "SIGNAL RECEIVED: SIGTERM"),
        ("reinstalled", "SIGTERM", "SIGNAL RECEIVED: SIGTERM"),
        ("reinstalled", "SIGHUP", "SIGNAL RECEIVED: SIGHUP"),
        # a plain fork (a plug-in's pool worker) takes it as Python would
        ("forked", "SIGTERM", "killed by SIGTERM"),
        ("forked", "SIGHUP", "killed by SIGHUP"),
        ("forked", "SIGUSR2", "killed by SIGUSR2"),
        ("forked", "SIGINT", "KeyboardInterrupt"),
        ("forked", "SIGPIPE", "went on"),
    ],
)
def test_the_guard_answers_in_the_process_it_serves(fresh, who, signame, outcome):
    proc = fresh(FORKED_SCRIPT, args=[who, signame])
    assert proc.stdout.strip() == outcome, proc.stderr


# --- exit handler --------------------------------------------------------


def test_exit_handler_tears_down_live_entries(fresh):
    proc = fresh("""
        import logging
        import vantu.tidyrig.signal_guard as sg
        from vantu.tidyrig.utils import bringup_globals
        logging.basicConfig(level=logging.DEBUG, format="%(message)s")

        class Orchestrator:
            def __init__(self, name, down):
                self.name, self.shutting_down = name, down
            def tear_down_topology(self, *args):
                assert args == ()
                print("teardown", self.name)

        class HalfBuilt:
            def tear_down_topology(self):
                print("teardown half-built")

        bringup_globals["bringup_instances"].extend(
            [Orchestrator("a", False), None, Orchestrator("b", True), HalfBuilt(), Orchestrator("c", False)])
        sg._exit_handler()
    """)
    assert proc.stdout.splitlines() == ["teardown a", "teardown half-built", "teardown c"]
    assert proc.stderr.splitlines() == ["In _exit_handler."]


def test_exit_handler_first_error_ends_the_walk(fresh):
    proc = fresh("""
        import vantu.tidyrig.signal_guard as sg
        from vantu.tidyrig.utils import bringup_globals

        class Failing:
            shutting_down = False
            def tear_down_topology(self):
                raise RuntimeError("stored launch error")

        class Never:
            shutting_down = False
            def tear_down_topology(self):
                print("should not run")

        bringup_globals["bringup_instances"].extend([Failing(), Never()])
        try:
            sg._exit_handler()
        except RuntimeError as e:
            print("raised:", e)
    """)
    assert proc.stdout.strip() == "raised: stored launch error"


def test_installed_exit_handler_runs_at_normal_exit(fresh):
    proc = fresh("""
        import vantu.tidyrig.signal_guard as sg
        from vantu.tidyrig.utils import bringup_globals

        class Orchestrator:
            shutting_down = False
            def tear_down_topology(self):
                print("torn down at exit")

        bringup_globals["bringup_instances"].append(Orchestrator())
        sg._install_exit_handler()
        print("main done")
    """)
    assert proc.stdout.splitlines() == ["main done", "torn down at exit"]


# --- SIGUSR1 console -----------------------------------------------------


def test_sigusr1_console_sees_interrupted_frame_and_resumes(fresh):
    proc = fresh(
        """
        import os, signal
        import vantu.tidyrig.signal_guard

        shadowed = "global"
        def work():
            shadowed = "local"
            only_local = 42
            os.kill(os.getpid(), signal.SIGUSR1)
            print("resumed", only_local)
        work()
    """,
        input="print(shadowed, only_local, _frame.f_code.co_name)\n",
    )
    # the console's prompts share standard output with what it prints
    lines = [line.replace(">>> ", "") for line in proc.stdout.splitlines()]
    assert lines == ["local 42 work", "resumed 42"]
    banner = "Signal recieved : entering python shell.\\nTraceback:\\n"
    assert banner in proc.stderr
    assert "in work" in proc.stderr.split(banner, 1)[1]


def test_sigusr1_console_names_frame_last(fresh):
    proc = fresh(
        """
        import os, signal
        import vantu.tidyrig.signal_guard
        _frame = "user value"
        os.kill(os.getpid(), signal.SIGUSR1)
    """,
        input="print(_frame)\n",
    )
    assert proc.stdout.split() == [">>>", "user", "value", ">>>"]


# --- failures that reach the interrupted code ----------------------------


class Unreadable:
    """A registered orchestrator whose `shutting_down` cannot be read for a
    reason other than its absence."""

    @property
    def shutting_down(self):
        raise RuntimeError("cannot read shutting_down")

    def tear_down_topology(self):
        raise AssertionError("must not be torn down")


class Registry(list):
    debugger_calls = None


@pytest.fixture
def registry(sg, monkeypatch):
    """An own orchestrator registry for direct handler calls; the debugger
    entry records its calls instead of stopping."""
    instances = Registry()
    instances.debugger_calls = []
    monkeypatch.setitem(sg.bringup_globals, "bringup_instances", instances)
    monkeypatch.setattr(sg.pdb, "set_trace", lambda *a, **k: instances.debugger_calls.append((a, k)))
    return instances


@pytest.mark.parametrize("signame", GUARDED)
def test_handler_without_registry_key_raises_the_missing_key(sg, monkeypatch, signame):
    monkeypatch.delitem(sg.bringup_globals, "bringup_instances")
    with pytest.raises(KeyError) as info:
        sg._signal_handler(getattr(signal, signame), None)
    assert info.value.args == ("bringup_instances",)


def test_exit_handler_without_registry_key_raises_the_missing_key(sg, monkeypatch):
    monkeypatch.delitem(sg.bringup_globals, "bringup_instances")
    with pytest.raises(KeyError) as info:
        sg._exit_handler()
    assert info.value.args == ("bringup_instances",)


# Only a missing `shutting_down` counts as false; any other failure of its
# read reaches the caller, for the eight signals that read it.
@pytest.mark.parametrize(
    "signame, outcome",
    [
        ("SIGTERM", RuntimeError),
        ("SIGINT", RuntimeError),
        ("SIGHUP", RuntimeError),
        ("SIGUSR2", "SignalError"),  # raises without reading it
        ("SIGQUIT", None),  # debugger, never reads it
    ],
)
def test_unreadable_shutting_down(sg, registry, signame, outcome):
    registry.append(Unreadable())
    signum = getattr(signal, signame)
    if outcome is None:
        assert sg._signal_handler(signum, None) is None
        assert registry.debugger_calls == [((), {})]
        return
    expected = sg.SignalError if outcome == "SignalError" else outcome
    with pytest.raises(expected) as info:
        sg._signal_handler(signum, None)
    if expected is RuntimeError:
        assert str(info.value) == "cannot read shutting_down"
    assert registry.debugger_calls == []


# Each signal raised as SignalError is noted (for the worker's serve loop,
# which must see one whose error was dropped), and only those.
@pytest.mark.parametrize(
    "signame, down, noted",
    [
        ("SIGTERM", False, True),
        ("SIGINT", False, True),
        ("SIGUSR2", True, True),
        ("SIGTERM", True, False),  # a warning only
        ("SIGQUIT", False, False),  # the debugger
    ],
)
def test_handler_notes_each_signal_it_raises(sg, registry, monkeypatch, signame, down, noted):
    class Orchestrator:
        shutting_down = down

    registry.append(Orchestrator())
    monkeypatch.setattr(sg, "_raised_signals", [])
    signum = getattr(signal, signame)
    if noted:
        with pytest.raises(sg.SignalError):
            sg._signal_handler(signum, None)
        assert sg.raised_signals() == (signum,)
        return
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert sg._signal_handler(signum, None) is None
    assert sg.raised_signals() == ()


def test_exit_handler_with_unreadable_shutting_down_raises(sg, registry):
    registry.append(Unreadable())
    with pytest.raises(RuntimeError, match="cannot read shutting_down"):
        sg._exit_handler()


def test_handler_called_by_keyword_with_a_live_entry(sg, registry):
    class Orchestrator:
        shutting_down = False

    registry.append(Orchestrator())
    marker = object()
    with pytest.raises(sg.SignalError) as info:
        sg._signal_handler(signum=signal.SIGTERM, frame=marker)
    assert (info.value.signum, info.value.signame, info.value.frame) == (signal.SIGTERM, "SIGTERM", marker)


@pytest.mark.parametrize(
    "name, args, kwargs, message",
    [
        ("_signal_handler", (15,), {}, "_signal_handler() missing 1 required positional argument: 'frame'"),
        ("_signal_handler", (15, None, 1), {}, "_signal_handler() takes 2 positional arguments but 3 were given"),
        ("install_signal_handlers", (1,), {}, "install_signal_handlers() takes 0 positional arguments but 1 was given"),
        ("_exit_handler", (1,), {}, "_exit_handler() takes 0 positional arguments but 1 was given"),
        ("_install_exit_handler", (), {"x": 1}, "_install_exit_handler() got an unexpected keyword argument 'x'"),
        ("_break_into_debug", (10,), {}, "_break_into_debug() missing 1 required positional argument: 'frame'"),
    ],
)
def test_guard_functions_argument_errors(sg, name, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(sg, name)(*args, **kwargs)
    assert str(info.value) == message


def test_refused_registration_reaches_the_caller(fresh):
    # The signal facility refuses registrations outside the main thread: the
    # first one fails, so every guarded signal keeps its earlier handler.
    proc = fresh(
        """
        import signal, threading
        import vantu.tidyrig.signal_guard as sg
        before = {n: signal.getsignal(getattr(signal, n)) for n in %r}
        errors = []
        def install():
            try:
                sg.install_signal_handlers()
            except ValueError as e:
                errors.append(str(e))
        t = threading.Thread(target=install)
        t.start(); t.join()
        after = {n: signal.getsignal(getattr(signal, n)) for n in before}
        print(len(errors), after == before)
    """
        % GUARDED
    )
    assert proc.stdout.split() == ["1", "True"]


def test_sigusr1_console_banner_is_one_line_then_the_stack(fresh):
    proc = fresh(
        """
        import os, signal, sys, traceback
        import vantu.tidyrig.signal_guard

        def work():
            expected = "".join(traceback.format_stack(sys._getframe())); os.kill(os.getpid(), signal.SIGUSR1)
            sys.stdout.write("STACK<" + expected + ">STACK\\n")
        def outer():
            work()
        outer()
    """,
        input="",
    )
    stack = proc.stdout.split("STACK<", 1)[1].split(">STACK", 1)[0]
    fixed = "Signal recieved : entering python shell.\\nTraceback:\\n"
    assert len(fixed) == 54
    # outermost call first, the interrupted frame last, joined with nothing
    # (the frame lines: Python versions that keep the source of `-c` code also show it)
    frames = [line.split(", in ")[-1] for line in stack.splitlines() if line.startswith("  File ")]
    assert frames == ["<module>", "outer", "work"]
    assert proc.stderr.startswith(fixed + stack + "\n")


def test_handler_walks_the_live_registry(sg, registry, monkeypatch):
    # An orchestrator registered from the debugger during the walk is met
    # by the same walk, as a loop over the list itself would meet it.
    class Orchestrator:
        shutting_down = False

    def debugger():
        registry.debugger_calls.append(len(registry))
        if len(registry) == 1:
            registry.append(Orchestrator())

    monkeypatch.setattr(sg.pdb, "set_trace", debugger)
    registry.append(Orchestrator())
    assert sg._signal_handler(signal.SIGQUIT, None) is None
    assert registry.debugger_calls == [1, 2]
