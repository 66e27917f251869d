"""The tool killed (SIGKILL: it has no last word) while a device is being
cleaned, on a clean-only and on a bring-up run, also with the clean worker in
the debugger on a terminal: the clean worker, everything its cleaner left
running (a command, a fork that ignores SIGTERM, a daemon in a session of its
own) and the worker server end with it. Every process of a run carries a
mark in its environment, so that what left the run's session is found too."""

import os
import pty
import signal
import time
import uuid

import pytest
from proc_table import marked_processes
from tool_runs import base_args, kill_session, start, wait_for, write_lab

MARK = "TIDYRIG_TEST_RUN"
# the leftovers' grace before they are killed, and the teardown, with room
GONE_TIMEOUT_SEC = 20


def kill_marked(mark):
    for pid in marked_processes(MARK, mark):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def assert_gone(mark):
    deadline = time.monotonic() + GONE_TIMEOUT_SEC
    while marked_processes(MARK, mark) and time.monotonic() < deadline:
        time.sleep(0.05)
    left = marked_processes(MARK, mark)
    kill_marked(mark)
    assert not left, "processes of the run left running: %s" % left


@pytest.mark.parametrize("debug", [False, True], ids=["", "debugger"])
@pytest.mark.parametrize("bringup", [False, True], ids=["clean-only", "bring-up"])
def test_the_clean_ends_with_the_killed_tool(tmp_path, bringup, debug):
    mark = uuid.uuid4().hex
    # in debug mode the failed clean opens the debugger on the terminal
    cleaner = {"leave": "true", "fail" if debug else "hang": "true"}
    events = write_lab(tmp_path, cleaner=cleaner, bringup=bringup)
    if not bringup:
        (tmp_path / "testbed.yaml").write_text("testbed: {name: static}\ndevices:\n  uut: {os: ios}\n")
    args = base_args() + (["-debug"] if debug else [])
    master, terminal = pty.openpty() if debug else (None, None)
    proc = start(tmp_path, args, env={MARK: mark}, stdin=terminal)
    try:
        wait_for(events, lambda lines: "left" in lines, proc)
        if debug:
            wait_for(proc.output, lambda lines: any("(Pdb)" in line for line in lines), proc)
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait(10)
        assert_gone(mark)
        if bringup:
            assert events.read_text().splitlines()[-1] == "teardown"
    finally:
        kill_session(proc.pid)
        kill_marked(mark)
        proc.wait(10)
        for fd in (master, terminal):
            if fd is not None:
                os.close(fd)
