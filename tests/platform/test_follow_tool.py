"""The program that runs a command as a process that ends with the tool:
real processes, the tool played by a process that is then killed."""

import os
import signal
import subprocess
import sys
import time

import pytest
from proc_table import command_line

from vantu.tidyrig import process_tree

WAIT_SEC = 30


def wait_for(condition, what):
    deadline = time.monotonic() + WAIT_SEC
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


@pytest.mark.parametrize("followed, status, runs", [("own", 0, True), ("other", 1, False)])
def test_runs_the_program_only_for_a_live_tool(tmp_path, followed, status, runs):
    # "other": as when the tool died before the request and the process was
    # adopted: its parent is no longer the tool
    tool = os.getpid() if followed == "own" else os.getppid()
    ran = tmp_path / "ran"
    command = ["/bin/sh", "-c", ": > " + str(ran)]
    proc = subprocess.run([sys.executable, "-m", "vantu.tidyrig.follow_tool", str(tool), *command], timeout=WAIT_SEC)
    assert proc.returncode == status
    assert ran.exists() is runs


TOOL = """
import subprocess, sys, time
subprocess.Popen([sys.executable, "-m", "vantu.tidyrig.follow_tool", str(__import__("os").getpid()),
                  "/bin/sleep", "600"])
time.sleep(600)
"""


def test_program_ends_with_the_killed_tool():
    tool = subprocess.Popen([sys.executable, "-c", TOOL], start_new_session=True)
    try:

        def sleeping():
            return [p for p in process_tree.descendants(tool.pid) if command_line(p.pid) == "/bin/sleep 600"]

        wait_for(sleeping, "the program to start")
        [program] = sleeping()
        assert program.ppid == tool.pid  # the process started, become the program
        tool.kill()
        tool.wait(WAIT_SEC)

        def ended():
            now = process_tree.read(program.pid)
            return now is None or now.start != program.start or now.state in ("Z", "X")

        wait_for(ended, "the program to end with the tool")
    finally:
        for process in process_tree.all_processes().values():
            if process.session == tool.pid:
                os.kill(process.pid, signal.SIGKILL)
        if tool.poll() is None:
            tool.kill()
            tool.wait(WAIT_SEC)
