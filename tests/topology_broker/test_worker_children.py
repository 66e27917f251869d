"""What the worker server process's children leave, in real runs of the
tool with the scripted orchestrator: what a cleaner of the post-launch
mini-clean leaves running (a command, a fork that ignores SIGTERM, a daemon
in a session of its own) is ended and named, as the clean phase does it;
a worker killed during the clean fails the run in one line, its mini-clean
children end with it, and the tool waits on none of them."""

import os
import re
import select
import signal

import pytest
from proc_table import assert_gone
from tool_runs import assert_nothing_left, base_args, finish, kill_session, start, wait_for, write_lab

MINI = {"mini_clean": "bringup_plugins.LeavingCleaner"}


def noted(events, word):
    return [int(line.split()[1]) for line in events.read_text().splitlines() if line.startswith(word + " ")]


def wait_for_death(pid, timeout=10):
    """Waits (on the process's own descriptor) until `pid` has ended."""
    fd = os.pidfd_open(pid)
    try:
        assert select.select([fd], [], [], timeout)[0], "process %d did not end" % pid
    finally:
        os.close(fd)


def named(output, pids):
    """The pids that a leftover warning of the mini-clean's device names."""
    found = re.findall(r"Clean of device vr-1 left process (\d+) running", output)
    return {int(pid) for pid in found} & set(pids)


@pytest.mark.parametrize("ending, status", [("ends", 0), ("sigterm", 1)])
def test_what_a_mini_clean_leaves_running_is_ended_and_named(tmp_path, ending, status):
    events = write_lab(tmp_path, orchestrator=dict(MINI, mini_hang=ending == "sigterm"))
    proc = start(tmp_path, base_args())
    try:
        wait_for(events, lambda lines: "left" in lines, proc)
        if ending == "sigterm":
            os.kill(proc.pid, signal.SIGTERM)
        code, output = finish(proc)
        leftovers = noted(events, "leaves")
        assert_gone(leftovers)
        assert_nothing_left(proc.pid)
    finally:
        kill_session(proc.pid)
    assert code == status, output[-4000:]
    assert len(leftovers) == 3
    assert named(output, leftovers) == set(leftovers), output[-4000:]


def test_a_worker_killed_during_the_clean_fails_the_run_and_waits_on_nothing(tmp_path):
    release = tmp_path / "release"
    os.mkfifo(release)
    events = write_lab(tmp_path, orchestrator=MINI, cleaner={"wait_for": release})
    proc = start(tmp_path, base_args())
    try:
        wait_for(events, lambda lines: "clean vr-1" in lines, proc)
        (worker,) = noted(events, "init")
        os.kill(worker, signal.SIGKILL)
        wait_for_death(worker)
        with open(release, "w"):
            pass  # the tool's clean goes on
        code, output = finish(proc)
        leftovers = noted(events, "leaves")
        assert_gone(leftovers)
        assert_nothing_left(proc.pid)
    finally:
        kill_session(proc.pid)
    assert code == 1, output[-4000:]
    told = [line for line in output.splitlines() if "Bringup worker server" in line]
    assert len(told) == 1 and told[0].endswith(
        "-ERROR: Bringup worker server (pid %d) was killed by signal SIGKILL before the teardown: "
        "the topology was not torn down." % worker
    ), output[-4000:]
    assert "Traceback" not in output
    assert "teardown" not in events.read_text().splitlines()


def test_a_worker_killed_during_the_mini_clean_takes_its_children_with_it(tmp_path):
    events = write_lab(tmp_path, orchestrator=dict(MINI, mini_hang=True))
    proc = start(tmp_path, base_args())
    try:
        wait_for(events, lambda lines: "left" in lines, proc)
        (worker,) = noted(events, "init")
        os.kill(worker, signal.SIGKILL)
        code, output = finish(proc)
        leftovers = noted(events, "leaves")
        assert_gone(leftovers)
        assert_nothing_left(proc.pid)
    finally:
        kill_session(proc.pid)
    assert code == 1, output[-4000:]
    assert named(output, leftovers) == set(leftovers), output[-4000:]
    assert (
        "-ERROR: Bringup worker server (pid %d) was killed by signal SIGKILL before the teardown: "
        "the topology was not torn down." % worker
    ) in output
