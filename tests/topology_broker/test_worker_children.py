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


def died(worker):
    return (
        "-ERROR: Bringup worker server (pid %d) was killed by signal SIGKILL before the teardown: "
        "the topology was not torn down." % worker
    )


def run_to_the_end(tmp_path, events, ready, act):
    """Runs the tool on the lab, waits for the line `ready` of its events,
    calls `act(proc)`, and once the run has ended checks that nothing it or
    its cleaners started is left. Returns the exit status, the output and
    the pids the cleaners noted as left running."""
    proc = start(tmp_path, base_args())
    try:
        wait_for(events, lambda lines: ready in lines, proc)
        act(proc)
        code, output = finish(proc)
        leftovers = noted(events, "leaves")
        assert_gone(leftovers)
        assert_nothing_left(proc.pid)
    finally:
        kill_session(proc.pid)
    return code, output, leftovers


def kill_worker(events):
    (worker,) = noted(events, "init")
    os.kill(worker, signal.SIGKILL)
    return worker


@pytest.mark.parametrize("ending, status", [("ends", 0), ("sigterm", 1)])
def test_what_a_mini_clean_leaves_running_is_ended_and_named(tmp_path, ending, status):
    events = write_lab(tmp_path, orchestrator=dict(MINI, mini_hang=ending == "sigterm"))

    def act(proc):
        if ending == "sigterm":
            os.kill(proc.pid, signal.SIGTERM)

    code, output, leftovers = run_to_the_end(tmp_path, events, "left", act)
    assert code == status, output[-4000:]
    assert len(leftovers) == 3
    assert named(output, leftovers) == set(leftovers), output[-4000:]


def test_a_worker_killed_during_the_clean_fails_the_run_and_waits_on_nothing(tmp_path):
    release = tmp_path / "release"
    os.mkfifo(release)
    events = write_lab(tmp_path, orchestrator=MINI, cleaner={"wait_for": release})
    killed = []

    def act(proc):
        killed.append(kill_worker(events))
        wait_for_death(killed[0])
        with open(release, "w"):
            pass  # the tool's clean goes on

    code, output, _ = run_to_the_end(tmp_path, events, "clean vr-1", act)
    assert code == 1, output[-4000:]
    told = [line for line in output.splitlines() if "Bringup worker server" in line]
    assert len(told) == 1 and told[0].endswith(died(killed[0])), output[-4000:]
    assert "Traceback" not in output
    assert "teardown" not in events.read_text().splitlines()


def test_a_worker_killed_during_the_mini_clean_takes_its_children_with_it(tmp_path):
    events = write_lab(tmp_path, orchestrator=dict(MINI, mini_hang=True))
    killed = []
    code, output, leftovers = run_to_the_end(tmp_path, events, "left", lambda proc: killed.append(kill_worker(events)))
    assert code == 1, output[-4000:]
    assert named(output, leftovers) == set(leftovers), output[-4000:]
    assert died(killed[0]) in output
