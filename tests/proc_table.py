"""Processes as /proc shows them, for tests that check what a run left."""

import os
import signal
import time

from vantu.tidyrig import process_tree

# Bound for the wait on processes that must end: the leftovers' grace
# before they are killed, with room.
GONE_TIMEOUT_SEC = 15


def session_processes(sid):
    """Processes of the session `sid` that are still running (not zombies)."""
    return [p.pid for p in process_tree.all_processes().values() if p.session == sid and p.state != "Z"]


def marked_processes(name, value):
    """Processes still running whose environment holds `name`=`value` (what
    a run started inherits it, daemons that left its session included)."""
    mark = ("%s=%s" % (name, value)).encode()
    found = []
    for process in process_tree.all_processes().values():
        if process.state == "Z":
            continue
        try:
            with open("/proc/%d/environ" % process.pid, "rb") as f:
                environ = f.read().split(b"\0")
        except OSError:
            continue
        if mark in environ:
            found.append(process.pid)
    return found


def command_line(pid):
    """The command line of the process `pid`, its arguments joined by
    blanks; empty once it has ended (a kernel thread has none either)."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as stream:
            raw = stream.read()
    except OSError:
        return ""
    return raw.rstrip(b"\0").replace(b"\0", b" ").decode(errors="replace")


def running(pid):
    """Whether the process runs (a zombie nobody reaped has ended)."""
    process = process_tree.read(pid)
    return process is not None and process.state not in ("Z", "X")


def assert_gone(pids, timeout=GONE_TIMEOUT_SEC):
    """Waits up to `timeout` for the processes to end; any still running
    then is killed, so that nothing is left behind, and fails the test."""
    deadline = time.monotonic() + timeout
    while any(running(p) for p in pids) and time.monotonic() < deadline:
        time.sleep(0.05)
    left = [p for p in pids if running(p)]
    for pid in left:
        os.kill(pid, signal.SIGKILL)
    assert not left, "left running: %s" % left
