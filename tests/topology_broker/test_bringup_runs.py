"""Whole runs of the tool with a bring-up: `vantu clean` with a test
orchestrator named by the clean file or by -orchestrator, its faults, and
signals at each phase. Every run is a real process tree; afterwards nothing
of it may be left running."""

import os
import select
import signal
import time

import pytest
from tool_runs import BIN, assert_nothing_left, base_args, finish, kill_session, start, wait_for, write_lab

from vantu.tidyrig import process_tree


def events_of(path):
    return path.read_text().splitlines() if path.exists() else []


@pytest.fixture
def tool(tmp_path):
    """Starts runs and makes sure none outlives the test."""
    procs = []

    def begin(args=None, **kwargs):
        proc = start(tmp_path, args or base_args(), **kwargs)
        procs.append(proc)
        return proc

    yield begin
    for proc in procs:
        kill_session(proc.pid)
        if proc.poll() is None:
            proc.kill()
        proc.wait(10)


def test_launch_clean_teardown(tmp_path, tool):
    events = write_lab(tmp_path)
    proc = tool()
    status, out = finish(proc)
    assert status == 0, out[-4000:]
    lines = events_of(events)
    assert lines[0].startswith("init ") and lines[1:] == ["launch", "launched", "clean vr-1", "teardown"]
    assert_nothing_left(proc.pid)


@pytest.mark.skipif(not (BIN / "vantu").exists(), reason="the package is not installed into this venv")
def test_console_script_with_orchestrator_option(tmp_path, tool):
    events = write_lab(tmp_path, bringup=False)
    # no bringup section: the class is named on the command line
    proc = tool(base_args() + ["-orchestrator", "bringup_plugins.ScriptedOrchestrator"], console=True)
    status, out = finish(proc)
    assert "Using the following bringup class : <class 'bringup_plugins.ScriptedOrchestrator'>." in out
    # without a section the orchestrator has no logical devices: nothing to
    # launch, so the clean file's device names no device and the run says so
    assert "launch" not in events_of(events)
    assert status == 1, out[-4000:]
    assert "Names that bind to no device of the actual testbed: uut (the clean file's devices section)" in out
    assert_nothing_left(proc.pid)


def test_help_run_through_the_proxy(tmp_path, tool):
    events = write_lab(tmp_path)
    proc = tool(base_args() + ["-help"])
    status, out = finish(proc)
    assert status == 0, out[-4000:]
    # the tool's table, then the proxy's and the orchestrator's own options
    # in the merged help; nothing launched
    assert "-logical_testbed_file FILE" in out
    proxy_options = out.index("\nBringup Logging options:\n")
    assert out.index("\nTestbed:\n") < out.index("\nWatchpane:\n") < proxy_options
    assert proxy_options < out.index("\n  -logical_testbed_file FILE")
    assert len(events_of(events)) == 1 and events_of(events)[0].startswith("init ")
    assert_nothing_left(proc.pid)


def test_failed_help_consolidation_leaves_no_worker(tmp_path, tool):
    # the driver fails after the proxy was entered, and never leaves it
    events = write_lab(tmp_path, orchestrator={"help_details": "none"})
    proc = tool(base_args() + ["-help"])
    status, out = finish(proc)
    assert status == 1, out[-4000:]
    assert 'method "cli_help_details" is not supported' in out
    assert events_of(events)[0].startswith("init ")
    assert_nothing_left(proc.pid)


NOT_MERGED = "Just-in-time clean configuration could not be merged : "


@pytest.mark.parametrize(
    "orchestrator, status, shown",
    [
        # a sound hand-back: merged, its setting reaches the cleaner
        ({"output": "{cleaners: {Mark: {devices: [uut], note: merged}}}"}, 0, "'note': 'merged'"),
        # one that cannot be merged: no clean on what the user did not ask for
        ({"output": "{cleaners: {Mark: {class: bringup_plugins.NoSuchCleaner}}}"}, 1, NOT_MERGED),
        ({"output_reference": "custom.nothere"}, 1, NOT_MERGED),
    ],
    ids=["sound", "missing-class", "unresolved-reference"],
)
def test_output_clean_config_is_merged_just_in_time(tmp_path, tool, orchestrator, status, shown):
    events = write_lab(tmp_path, orchestrator=orchestrator)
    proc = tool()
    got, out = finish(proc)
    assert got == status, out[-4000:]
    assert "Just-in-time clean configuration detected." in out
    assert shown in out, out[-4000:]
    # the reason told once, in the merge's own line
    assert out.count(NOT_MERGED) == (status == 1) and "failed at an early stage" not in out, out[-4000:]
    cleaned = ["clean vr-1", "note merged"] if status == 0 else []
    assert [line for line in events_of(events) if line.startswith(("clean", "note"))] == cleaned
    assert events_of(events)[-1] == "teardown"
    assert_nothing_left(proc.pid)


@pytest.mark.parametrize(
    "orchestrator, cleaner, text, later",
    [
        ({"init": "raise"}, {}, "The bringup worker could not be created", []),
        ({"launch": "raise"}, {}, "launch broke", ["teardown"]),
        ({"launch": "store"}, {}, "stored by the plug-in", ["teardown"]),
        ({"teardown": "raise"}, {}, "teardown broke", ["clean vr-1", "teardown"]),
        ({}, {"fail": "true"}, "clean broke", ["clean vr-1", "teardown"]),
    ],
)
def test_fault_matrix(tmp_path, tool, orchestrator, cleaner, text, later):
    events = write_lab(tmp_path, orchestrator=orchestrator, cleaner=cleaner)
    proc = tool()
    status, out = finish(proc)
    assert status == 1, out[-4000:]
    assert text in out
    lines = events_of(events)
    assert lines[-len(later) :] == later if later else "launch" not in lines
    assert_nothing_left(proc.pid)


def test_teardown_failure_is_logged_at_error_level(tmp_path, tool):
    write_lab(tmp_path, orchestrator={"teardown": "raise"})
    status, out = finish(tool())
    assert status == 1
    assert "ERROR: Bringup worker could not tear down the topology" in out


def test_hanging_launch_ended_by_sigint(tmp_path, tool):
    events = write_lab(tmp_path, orchestrator={"launch": "hang"})
    proc = tool()
    wait_for(events, lambda lines: "hanging" in lines, proc)
    os.kill(proc.pid, signal.SIGINT)
    status, out = finish(proc)
    assert status == 1, out[-4000:]
    assert events_of(events)[-1] == "teardown"
    assert_nothing_left(proc.pid)


# A guarded signal raised in the worker where the launch drops errors never
# reaches a handler: the worker still takes it for the interrupt it was.
@pytest.mark.parametrize("where", ["swallow", "finaliser"])
@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_interrupt_dropped_by_the_launch_still_ends_the_worker(tmp_path, tool, where, signum):
    events = write_lab(tmp_path, orchestrator={"launch": where})
    proc = tool(settings="PRE_TEARDOWN_SETTLING_TIME_SEC=0,WORKER_END_GRACE_SEC=%d" % LOST_SIGNAL_GRACE_SEC)
    wait_for(events, lambda lines: "swallowing" in lines, proc)
    worker = worker_pid(events)
    os.kill(proc.pid, signum)
    status, out = finish(proc)
    assert status == 1, out[-4000:]
    # the launch went on, and its topology was torn down after it
    assert events_of(events)[-2:] == ["launched", "teardown"], out[-4000:]
    assert "was killed" not in out, out[-4000:]
    assert gone(worker)
    assert_nothing_left(proc.pid)


HOLD_LINE = "*** Press Control-C to take down the testbed."


def worker_pid(events):
    return int(events_of(events)[0].split()[1])


# phase: (orchestrator section, cleaner, what shows the phase has begun)
PHASES = {
    "starting the worker": ({"init": "hang"}, {}, lambda lines: lines and lines[0].startswith("init")),
    "launching": ({"launch": "hang"}, {}, lambda lines: "hanging" in lines),
    "holding": ({"interactive": "true"}, {}, lambda lines: "clean vr-1" in lines),
    "cleaning": ({}, {"hang": "true"}, lambda lines: "clean vr-1" in lines),
    "cleaning an interactive run": ({"interactive": "true"}, {"hang": "true"}, lambda lines: "clean vr-1" in lines),
    "tearing down": ({"teardown": "hang"}, {}, lambda lines: "teardown" in lines),
}
# after which phases the topology is still torn down by the worker
TORN_DOWN = {"launching", "holding", "cleaning", "cleaning an interactive run", "tearing down"}


@pytest.mark.parametrize("phase", sorted(PHASES))
@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_kill_matrix(tmp_path, tool, phase, signum):
    orchestrator, cleaner, begun = PHASES[phase]
    events = write_lab(tmp_path, orchestrator=orchestrator, cleaner=cleaner)
    proc = tool(settings="PRE_TEARDOWN_SETTLING_TIME_SEC=0,WORKER_END_GRACE_SEC=3")
    wait_for(events, begun, proc)
    if phase == "holding":
        wait_for(proc.output, lambda lines: HOLD_LINE in lines, proc)
    os.kill(proc.pid, signum)
    if phase == "cleaning an interactive run" and signum == signal.SIGINT:
        # Control-C during the clean leaves the run interactive: it is held
        wait_for(proc.output, lambda lines: HOLD_LINE in lines, proc)
        os.kill(proc.pid, signal.SIGINT)
    status, out = finish(proc)
    if phase == "holding" and signum == signal.SIGINT:
        # Control-C is how a held topology is taken down: a normal end
        assert status == 0, out[-4000:]
    else:
        # a terminated run is no success, and it is not held
        assert status == 1, out[-4000:]
    if signum == signal.SIGTERM:
        assert out.count(HOLD_LINE) == (phase == "holding"), out[-4000:]
    if phase in TORN_DOWN:
        wait_for(events, lambda lines: lines.count("teardown") >= 1, proc, timeout=15)
    assert_nothing_left(proc.pid)


def gone(pid):
    process = process_tree.read(pid)
    return process is None or process.state in ("Z", "X")


END_GRACE_SEC = 5
LOST_SIGNAL_GRACE_SEC = 10


def killed_line(worker, seconds):
    return (
        "ERROR: Bringup worker server (pid %d) did not end within %d seconds and was killed: its topology may "
        "still be up." % (worker, seconds)
    )


# what ends the hold, what the tool hears once the teardown hangs, and how
# long after the first of those it hears the second
@pytest.mark.parametrize(
    "ending, then, gap",
    [
        (signal.SIGINT, [signal.SIGINT], 0),
        (signal.SIGINT, [signal.SIGTERM], 0),
        (signal.SIGTERM, [], 0),
        # the second must not start the bound again
        (signal.SIGINT, [signal.SIGTERM, signal.SIGTERM], END_GRACE_SEC * 0.8),
    ],
    ids=["control-c, then control-c", "control-c, then sigterm", "sigterm", "control-c, then sigterm twice"],
)
def test_hanging_teardown_is_ended_within_the_bound(tmp_path, tool, ending, then, gap):
    events = write_lab(tmp_path, orchestrator={"interactive": "true", "teardown": "hang"})
    proc = tool(settings="PRE_TEARDOWN_SETTLING_TIME_SEC=0,WORKER_END_GRACE_SEC=%d" % END_GRACE_SEC)
    wait_for(proc.output, lambda lines: HOLD_LINE in lines, proc)
    worker = worker_pid(events)
    os.kill(proc.pid, ending)
    wait_for(events, lambda lines: "teardown" in lines, proc)
    asked = time.monotonic()
    for index, signum in enumerate(then):
        time.sleep(0.2 if index == 0 else gap)
        if index == 0:
            asked = time.monotonic()
        os.kill(proc.pid, signum)
    # generous: the bound with room for a loaded machine, short of twice it
    deadline = asked + END_GRACE_SEC * 1.6
    while not gone(worker) and time.monotonic() < deadline:
        time.sleep(0.05)
    ended = time.monotonic() - asked
    assert gone(worker), "the worker still runs %.1f s after the tool was told to end" % ended
    # the teardown had its time
    assert ended >= END_GRACE_SEC - 1
    status, out = finish(proc)
    assert status == 1, out[-4000:]
    # the kill is told, once
    assert out.count(killed_line(worker, END_GRACE_SEC)) == 1, out[-4000:]
    assert_nothing_left(proc.pid)


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_interrupt_while_constructing_the_proxy(tmp_path, tool, signum):
    events = write_lab(tmp_path, bringup=False)
    # the run's temporary log directory is made there
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    proc = tool(base_args() + ["-orchestrator", "slow_import.SlowOrchestrator"], env={"TMPDIR": str(temporary)})
    wait_for(events, lambda lines: "importing" in lines, proc)
    assert os.listdir(temporary), "no temporary log directory was made"
    os.kill(proc.pid, signum)
    status, out = finish(proc)
    # no worker exists yet, nor has the run begun: once what the tool made
    # is removed, it ends by the signal
    assert status == -signum, out[-4000:]
    if signum == signal.SIGINT:
        assert "KeyboardInterrupt" in out
    assert os.listdir(temporary) == []
    assert_nothing_left(proc.pid)


@pytest.mark.parametrize("phase", ["launching", "holding"])
def test_worker_killed(tmp_path, tool, phase):
    orchestrator, cleaner, begun = PHASES[phase]
    events = write_lab(tmp_path, orchestrator=orchestrator, cleaner=cleaner)
    proc = tool()
    wait_for(events, begun, proc)
    if phase == "holding":
        wait_for(proc.output, lambda lines: HOLD_LINE in lines, proc)
    worker = worker_pid(events)
    # opened before the kill: the tool may reap the worker at once after it
    pidfd = os.pidfd_open(worker)
    try:  # dead before the hold ends
        os.kill(worker, signal.SIGKILL)
        assert select.select([pidfd], [], [], 10)[0]
    finally:
        os.close(pidfd)
    if phase == "holding":
        # the hold does not watch the worker: Control-C ends it
        os.kill(proc.pid, signal.SIGINT)
    status, out = finish(proc)
    # a dead worker is a failed run; killed in the launch, the launch's
    # broken link may be all the run gets to tell
    assert status == 1, out[-4000:]
    death = (
        "-ERROR: Bringup worker server (pid %d) was killed by signal SIGKILL before the teardown: "
        "the topology was not torn down." % worker
    )
    told = {"launching": [death, "Bringup worker failed: "], "holding": [death]}[phase]
    assert any(line in out for line in told), out[-4000:]
    assert_nothing_left(proc.pid)


def test_fifty_idle_connections_to_the_worker_do_not_stall_the_run(tmp_path, tool):
    import socket

    # the launch takes its time, so that the connections come while it runs
    events = write_lab(tmp_path, orchestrator={"note_port": "true", "launch": "slow"})
    proc = tool()
    lines = wait_for(events, lambda lines: any(line.startswith("port ") for line in lines), proc)
    port = int([line for line in lines if line.startswith("port ")][0].split()[1])
    # opened while the launch runs: the tool's next requests come after them
    idle = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(50)]
    try:
        status, out = finish(proc, timeout=30)
    finally:
        for sock in idle:
            sock.close()
    assert status == 0, out[-4000:]
    assert events_of(events)[-1] == "teardown"
    assert_nothing_left(proc.pid)


def test_worker_slow_to_end_after_the_teardown_is_not_signalled(tmp_path, tool):
    events = write_lab(tmp_path, orchestrator={"linger": "1"})
    status, out = finish(tool())
    assert status == 0, out[-4000:]
    assert events_of(events)[-1] == "teardown"
    assert "Ignoring received" not in out


def test_control_c_twice_lets_the_teardown_and_its_commands_finish(tmp_path, tool):
    events = write_lab(tmp_path, orchestrator={"interactive": "true", "teardown": "command"})
    proc = tool()
    wait_for(proc.output, lambda lines: HOLD_LINE in lines, proc)
    # Control-C at the terminal reaches the tool's whole process group
    os.killpg(proc.pid, signal.SIGINT)
    wait_for(events, lambda lines: "teardown" in lines, proc)
    time.sleep(0.2)
    os.killpg(proc.pid, signal.SIGINT)
    status, out = finish(proc)
    assert "teardown command 0" in events_of(events), out[-4000:]
    assert_nothing_left(proc.pid)
