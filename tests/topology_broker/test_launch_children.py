"""The processes a launch starts, in real runs of the tool with the scripted
orchestrator: a process pool of the plug-in ends as it would in plain Python
(the worker server's signal guard is the worker server's alone), and what
the plug-in leaves running after its teardown is ended and named, so that
nothing holds the tool's output open."""

import os
import re
import select
import signal
import subprocess
import sys
import time

import pytest
from proc_table import assert_gone
from tool_runs import LAUNCHER, RUN_TIMEOUT_SEC, assert_nothing_left, base_args, env_for_child, kill_session, write_lab

LEFT_LINE = re.compile(r"Bring-up left process(?:es)? (.*) running after its teardown: ending (?:it|them)$", re.M)


def noted(events, word):
    lines = events.read_text().splitlines() if events.exists() else []
    return [int(line.split()[1]) for line in lines if line.startswith(word + " ")]


def run_piped(tmp_path, act=None, ready=None, events=None):
    """Runs the tool with its output into a pipe, as `| tee` reads it, and
    reads until end-of-file; `act(proc)` runs once `ready` is among the
    events. Returns the exit status and the output; fails when the pipe
    stays open after the tool ended (a process left holding it)."""
    proc = subprocess.Popen(
        [sys.executable, "-c", LAUNCHER, "PRE_TEARDOWN_SETTLING_TIME_SEC=0,WORKER_END_GRACE_SEC=5", *base_args()],
        cwd=tmp_path,
        env=env_for_child(),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        start_new_session=True,
    )
    chunks = []
    acted = act is None
    deadline = time.monotonic() + RUN_TIMEOUT_SEC
    try:
        while time.monotonic() < deadline:
            if not acted and ready in (events.read_text().splitlines() if events.exists() else []):
                act(proc)
                acted = True
            if select.select([proc.stdout], [], [], 0.05)[0]:
                chunk = os.read(proc.stdout.fileno(), 65536)
                if not chunk:
                    break
                chunks.append(chunk)
        else:
            output = b"".join(chunks).decode(errors="replace")
            raise AssertionError("the output pipe was still open after %s s:\n%s" % (RUN_TIMEOUT_SEC, output[-4000:]))
        proc.wait(10)
    finally:
        proc.stdout.close()
        kill_session(proc.pid)
        if proc.poll() is None:
            proc.kill()
            proc.wait(10)
    return proc.returncode, b"".join(chunks).decode(errors="replace"), proc


def sigterm_to_worker(events):
    def act(proc):
        (worker,) = noted(events, "init")
        os.kill(worker, signal.SIGTERM)

    return act


@pytest.mark.parametrize(
    "orchestrator, cleaner, ending, status, after",
    [
        # a pool left early ends, and one that finishes says nothing
        ({"pool": "leave"}, {}, None, 0, ["pool done", "launched", "clean vr-1", "teardown"]),
        ({"pool": "finish"}, {}, None, 0, ["pool done", "launched", "clean vr-1", "teardown"]),
        ({"pool": "spawn"}, {}, None, 0, ["pool done", "launched", "clean vr-1", "teardown"]),
        ({"pool": "executor"}, {}, None, 0, ["pool done", "launched", "clean vr-1", "teardown"]),
        # the same pool in a cleaner, as before
        ({}, {"pool": "leave"}, None, 0, ["launched", "clean vr-1", "pool done", "teardown"]),
        # SIGTERM to the worker server during the launch still tears down
        ({"launch": "hang"}, {}, "hanging", 1, ["hanging", "teardown"]),
    ],
    ids=[
        "launch pool left early",
        "launch pools that finish",
        "spawn pool",
        "executor",
        "cleaner pool left early",
        "sigterm to the worker",
    ],
)
def test_a_process_pool_of_the_plug_in_ends_as_in_plain_python(tmp_path, orchestrator, cleaner, ending, status, after):
    events = write_lab(tmp_path, orchestrator=orchestrator, cleaner=cleaner)
    act = sigterm_to_worker(events) if ending else None
    code, output, proc = run_piped(tmp_path, act=act, ready=ending, events=events)
    assert code == status, output[-4000:]
    lines = events.read_text().splitlines()
    assert lines[-len(after) :] == after, lines
    if not ending:
        assert "SignalError" not in output and "Traceback" not in output, output[-4000:]
    # Python's own helpers of a pool are none of the plug-in's leftovers
    assert not LEFT_LINE.search(output), output[-4000:]
    assert_nothing_left(proc.pid)


@pytest.mark.parametrize(
    "orchestrator, status, named",
    [
        # left by the plug-in: ended and named in one line
        ({"helpers": True}, 0, True),
        ({"helpers": True, "teardown": "raise"}, 1, True),
        # a teardown that ends its own helpers leaves nothing to say
        ({"helpers": True, "helpers_ended": True}, 0, False),
    ],
    ids=["left by the teardown", "teardown raised first", "ended by the teardown"],
)
def test_what_a_launch_leaves_running_ends_with_the_run(tmp_path, orchestrator, status, named):
    events = write_lab(tmp_path, orchestrator=orchestrator)
    code, output, proc = run_piped(tmp_path, events=events)
    helpers = noted(events, "helper")
    try:
        assert len(helpers) == 2, events.read_text()
        assert code == status, output[-4000:]
        told = LEFT_LINE.findall(output)
        if named:
            assert len(told) == 1, output[-4000:]
            assert {int(pid) for pid in re.findall(r"(\d+) \(", told[0])} == set(helpers), told
        else:
            assert told == [], output[-4000:]
    finally:
        assert_gone(helpers, timeout=5)
    assert_nothing_left(proc.pid)
