"""Shared test helpers.

Load order, module markers, logger levels and signal dispositions are
process-wide, so tests of them run their code in a fresh interpreter.
"""

import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import pytest
import yaml

from vantu.tidyrig import process_tree


def _load_tool_with_log_archive_service():
    """The log-archive uploader is bound when tidyrig_main loads, and only
    with a configured service: the in-process tests load it so, each test
    pointing the setting at its own peer. Children get the environment as
    it was, so a run in a subprocess has no service unless a test gives one."""
    key = "VANTU_LOG_ARCHIVE_URL"
    before = os.environ.get(key)
    os.environ[key] = before or "http://127.0.0.1:9/unset"
    try:
        import vantu.tidyrig.tidyrig_main  # noqa: F401
    finally:
        if before is None:
            del os.environ[key]


_load_tool_with_log_archive_service()


def _hear_control_c():
    """A suite started in the background by a shell without job control
    (`scripts/test &` in a script) inherits SIGINT ignored, and so would every
    tool and worker the tests start: they would never hear the Control-C the
    tests send. With Python's own handler here, as an interpreter started in
    the foreground has it, a child started by exec gets SIGINT's default back
    (a caught signal is reset on exec) and a forked one keeps the handler."""
    if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)


_hear_control_c()

FRESH_TIMEOUT_SEC = 60
# How long a test's children may take to go away after the test returns.
CHILD_EXIT_GRACE_SEC = 3.0


def run_python(code, *, args=(), timeout=FRESH_TIMEOUT_SEC, check=True, **kwargs):
    """Runs `code` in a new interpreter (same environment); returns the
    completed process with text output. With `check`, a non-zero exit fails
    the test and shows the child's output."""
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *args], capture_output=True, text=True, timeout=timeout, **kwargs
    )
    if check and proc.returncode != 0:
        pytest.fail(f"child exited {proc.returncode}\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}")
    return proc


@pytest.fixture(scope="session")
def fresh():
    """`fresh(code, ...)`: run code in a fresh interpreter (see run_python)."""
    return run_python


def _children(pid):
    """Live children of `pid` (zombies included: nobody reaped them), as
    {pid: command line}. Python's own resource tracker is not ours."""
    found = {}
    for process in process_tree.all_processes().values():
        if process.ppid != pid:
            continue
        try:
            with open(f"/proc/{process.pid}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue
        if "resource_tracker" not in cmdline:
            found[process.pid] = f"{cmdline or '?'} (state {process.state})"
    return found


@pytest.fixture(autouse=True)
def no_child_left_behind():
    """Fails a test that leaves a child process of the test run alive (or
    unreaped). Children that existed before the test are not its own."""
    before = set(_children(os.getpid()))
    yield
    deadline = time.monotonic() + CHILD_EXIT_GRACE_SEC
    while True:
        left = {p: c for p, c in _children(os.getpid()).items() if p not in before}
        if not left or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    if left:
        pytest.fail("the test left child processes behind: " + "; ".join(f"{p}: {c}" for p, c in left.items()))


@pytest.fixture(autouse=True)
def no_signal_left_blocked():
    """Fails a test that leaves signals blocked in the test run: every
    interpreter and command the next tests start would inherit them."""
    before = process_tree.current_mask()
    yield
    after = process_tree.current_mask()
    if after != before:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)
        pytest.fail("the test left the signal mask %s (it was %s)" % (sorted(after), sorted(before)))


GUARD_SPOT = "a cleanup while an error was passing"


class Unraisable(list):
    """The errors reported as unraisable, in order: a cleanup's own error
    while another error passes (the scope guard's report)."""

    def hook(self, report):
        # the core's guard names the spot in its report; anything else
        # shows as an error no test expects
        spot = report.object
        self.append(report.exc_value if spot == GUARD_SPOT else AssertionError(f"reported from {spot!r}"))


@pytest.fixture
def unraisable(monkeypatch):
    """Catches what is reported as unraisable during the test, which then
    does not reach pytest's own report (where it fails the test)."""
    seen = Unraisable()
    monkeypatch.setattr(sys, "unraisablehook", seen.hook)
    return seen


# Skip reasons that may hold on a CI machine (the texts of
# examples/netlab/netns_tools.unavailable_reason, a Python too old for a test,
# no root to mount a small file system, make folders of another account or
# run under another user id, a PyYAML without libyaml), each with its test.
CI_SKIP_REASONS = {
    "modules declare what sub-interpreters may load from 3.12 on; before, any may": lambda: sys.version_info < (3, 12),
    "netlab needs root to create network namespaces (run it as root)": lambda: os.geteuid() != 0,
    "netlab needs the ip command (iproute2), which is not installed": lambda: shutil.which("ip") is None,
    "mounting a small file system needs root (run the tests as root)": lambda: os.geteuid() != 0,
    "folders of another account need root to make (run the tests as root)": lambda: os.geteuid() != 0,
    "another user id needs root to run under (run the tests as root)": lambda: os.geteuid() != 0,
    "PyYAML here was built without libyaml": lambda: not hasattr(yaml, "CSafeLoader"),
}


def pytest_addoption(parser):
    parser.addoption(
        "--fail-on-skip",
        action="store_true",
        help="fail the run when a test is skipped for a reason that does not hold here (CI)",
    )


def _skip_reason(report):
    longrepr = report.longrepr
    text = longrepr[2] if isinstance(longrepr, tuple) else str(longrepr)
    return text[len("Skipped: ") :] if text.startswith("Skipped: ") else text


def pytest_runtest_logreport(report):
    if report.skipped:
        _skipped.append((report.nodeid, _skip_reason(report)))


_skipped = []


def _unexpected_skips():
    return [(node, reason) for node, reason in _skipped if not CI_SKIP_REASONS.get(reason, lambda: False)()]


def pytest_sessionfinish(session, exitstatus):
    if session.config.getoption("--fail-on-skip") and _unexpected_skips() and exitstatus == 0:
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


def pytest_terminal_summary(terminalreporter, exitstatus, config):
    if config.getoption("--fail-on-skip") and _unexpected_skips():
        terminalreporter.section("skipped tests fail this run")
        for node, reason in _unexpected_skips():
            terminalreporter.write_line("%s: %s" % (node, reason))
