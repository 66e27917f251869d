"""The clean engine's workers as processes: the clean time limit, what a
cleaner leaves running (a fork, a command, a daemon) and Control-C during a
clean, with real forked workers in a fresh interpreter (each run has a
bounded wait: a hang fails the test)."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest
from proc_table import GONE_TIMEOUT_SEC, assert_gone, running

# well beyond the time limit plus the graces; a hang is minutes
RUN_TIMEOUT_SEC = 60

CLEANERS = """
import os, signal, subprocess, sys, time
from vantu.tidyrig.bases import BaseCleaner

PIDS = os.environ["LEFTOVER_PIDS"]

def note(pid):
    with open(PIDS, "a") as stream:
        stream.write("%d\\n" % pid)

def forked():
    pid = os.fork()
    if pid == 0:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        time.sleep(300)
        os._exit(0)
    return pid

def command():
    return subprocess.Popen(["sleep", "300"]).pid

def daemon():
    # double fork: the grandchild is nobody's child once its parent went.
    # The parent passes on the grandchild's pid; the pipe (closed on exec)
    # ends once both have let go of it: the parent gone, the grandchild
    # become the command.
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.setsid()
        grandchild = os.fork()
        if grandchild == 0:
            try:
                os.execvp("sleep", ["sleep", "301"])
            finally:
                os._exit(127)
        os.write(write, b"%d" % grandchild)
        os._exit(0)
    os.close(write)
    os.waitpid(pid, 0)
    answer = b""
    while True:
        chunk = os.read(read, 64)
        if not chunk:
            break
        answer += chunk
    os.close(read)
    return int(answer)

class Leaves(BaseCleaner):
    def clean(self, device):
        note(globals()[self.leave]())

class LeavesAndExits(BaseCleaner):
    def clean(self, device):
        note(command())
        raise SystemExit(3)

class Broken(BaseCleaner):
    def clean(self, device):
        raise RuntimeError("broken")

class Stubborn(BaseCleaner):
    def clean(self, device):
        note(command())
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        time.sleep(300)

class Slow(BaseCleaner):
    def clean(self, device):
        note(command())
        time.sleep(300)

class Bulky(BaseCleaner):
    def clean(self, device):
        device.clean["bulk"] = device.name * 200000
"""


PRELUDE = """
import logging, sys, time
sys.path.insert(0, {lab!r})
logging.basicConfig(level=logging.INFO, format="%(levelname)s %(message)s")
from vantu.tidyrig.engine import TidyrigEngine, CleanFailed
from vantu.topology.base import Device, Testbed
testbed = Testbed(name="tb", devices={{n: Device(n) for n in ("A", "B")}})
"""


def start_engine(tmp_path, body, **env_values):
    """The engine in a fresh interpreter, in a session of its own (a
    signal to its group reaches it as Control-C from a terminal would)."""
    (tmp_path / "lab_leaving.py").write_text(CLEANERS)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p and os.path.isdir(p)))
    env["LEFTOVER_PIDS"] = str(tmp_path / "pids")
    env.update(env_values)
    return subprocess.Popen(
        [sys.executable, "-c", PRELUDE.format(lab=str(tmp_path)) + textwrap.dedent(body)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
        start_new_session=True,
    )


def finish(proc, tmp_path):
    """Waits (bounded) for the run; on a hang ends it and what it left."""
    try:
        return proc.communicate(timeout=RUN_TIMEOUT_SEC)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
            for pid in leftover_pids(tmp_path):
                if running(pid):
                    os.kill(pid, signal.SIGKILL)


def run_engine(tmp_path, body, **env_values):
    proc = start_engine(tmp_path, body, **env_values)
    out, err = finish(proc, tmp_path)
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)


def leftover_pids(tmp_path):
    path = tmp_path / "pids"
    return [int(line) for line in path.read_text().split()] if path.exists() else []


@pytest.mark.parametrize(
    "cleaner, leave, result",
    [
        ("Leaves", "forked", "passed"),
        ("Leaves", "command", "passed"),
        ("Leaves", "daemon", "passed"),
        ("LeavesAndExits", "command", "failed"),  # the worker ends without an outcome
    ],
)
def test_what_a_cleaner_leaves_running_is_ended_and_named(tmp_path, cleaner, leave, result):
    proc = run_engine(
        tmp_path,
        f"""
        definition = {{"class": "lab_leaving.{cleaner}", "leave": {leave!r}, "devices": ["A"]}}
        engine = TidyrigEngine.from_cleandefs(definition)
        try:
            engine.clean(devices=[[testbed.devices["A"]]])
        except CleanFailed:
            pass
        print("RESULTS", dict(engine.results))
        """,
    )
    pids = leftover_pids(tmp_path)
    assert_gone(pids)
    assert proc.returncode == 0, proc.stderr
    assert "RESULTS {'A': '%s'}" % result in proc.stdout
    (pid,) = pids
    warning = [line for line in proc.stderr.splitlines() if "left process %d running" % pid in line]
    assert warning and warning[0].startswith("WARNING Clean of device A"), proc.stderr
    if leave != "forked":
        assert warning[0].endswith("left process %d running (sleep): ending it" % pid), warning[0]


def test_time_limit_stops_a_worker_that_refuses_to_end(tmp_path):
    proc = run_engine(
        tmp_path,
        """
        engine = TidyrigEngine.from_cleandefs(
            {"class": "lab_leaving.Leaves", "leave": "command", "devices": ["A"]},
            {"class": "lab_leaving.Stubborn", "devices": ["B"]},
        )
        try:
            engine.clean(devices=[[testbed.devices["A"], testbed.devices["B"]]])
        except CleanFailed as failed:
            print("FAILED", sorted(failed.failures), failed.failures["B"])
        print("RESULTS", dict(engine.results))
        """,
        VANTU_CLEAN_TIMEOUT_SEC="1",
    )
    assert_gone(leftover_pids(tmp_path))
    assert proc.returncode == 0, proc.stderr
    limit = "Clean of device B did not end within the clean time limit of 1.0 seconds: its worker was stopped"
    assert "FAILED ['B'] " + limit in proc.stdout
    assert "RESULTS {'A': 'passed', 'B': 'failed'}" in proc.stdout
    assert "Clean timed out after 1.0 seconds; stopping 1 worker(s)" in proc.stderr
    assert "WARNING Clean of device B left process" in proc.stderr


def test_control_c_ends_every_worker_and_reports_them(tmp_path):
    (tmp_path / "runs").mkdir()
    body = """
        from vantu.tidyrig.reporter import TidyrigReporter
        reporter = TidyrigReporter(directory=%r)
        engine = TidyrigEngine.from_cleandefs({"class": "lab_leaving.Slow", "devices": ["A", "B"]}, reporter=reporter)
        try:
            engine.clean_testbed(testbed)
        except KeyboardInterrupt:
            print("INTERRUPTED", dict(engine.results))
        reporter.stop()
        print("TASKS", [(t.name, str(t.result), t.sections[0].details) for t in reporter.details().tasks])
    """ % str(tmp_path / "runs")
    proc = start_engine(tmp_path, body)
    deadline = time.monotonic() + RUN_TIMEOUT_SEC
    while len(leftover_pids(tmp_path)) < 2 and time.monotonic() < deadline and proc.poll() is None:
        time.sleep(0.05)
    os.killpg(proc.pid, signal.SIGINT)
    out, err = finish(proc, tmp_path)
    assert_gone(leftover_pids(tmp_path))
    assert proc.returncode == 0, err
    assert "INTERRUPTED {'A': 'interrupted', 'B': 'interrupted'}" in out
    assert "TASKS [('A', 'errored', ['Clean of device A was interrupted'])" in out
    assert "('B', 'errored', ['Clean of device B was interrupted'])]" in out
    assert "Traceback" not in err and "Process " not in err, err


def test_worker_whose_tool_died_before_it_could_follow_ends_at_once(tmp_path):
    # the tool dies right after forking the worker, and the worker asks to
    # follow it only once it is gone: no signal will ever come
    proc = start_engine(
        tmp_path,
        """
        import os
        from vantu.tidyrig import process_tree
        from vantu.tidyrig.clean_worker import CleanWorker
        from lab_leaving import note

        tool = os.getpid()
        become_subreaper = process_tree.become_child_subreaper

        def late():
            become_subreaper()
            note(os.getpid())
            while os.getppid() == tool:
                time.sleep(0.01)

        process_tree.become_child_subreaper = late
        start = CleanWorker.start

        def start_and_die(self):
            start(self)
            os._exit(0)

        CleanWorker.start = start_and_die
        engine = TidyrigEngine.from_cleandefs({"class": "lab_leaving.Slow", "devices": ["A"]})
        engine.clean(devices=[[testbed.devices["A"]]])
        """,
    )
    try:
        # the worker holds the tool's output pipes: wait for the tool alone
        assert proc.wait(timeout=RUN_TIMEOUT_SEC) == 0
        deadline = time.monotonic() + GONE_TIMEOUT_SEC
        while not leftover_pids(tmp_path) and time.monotonic() < deadline:
            time.sleep(0.05)
        pids = leftover_pids(tmp_path)
        assert_gone(pids)
        # the worker alone: its cleaner never started a command
        assert len(pids) == 1, pids
    finally:
        finish(proc, tmp_path)
        for pid in leftover_pids(tmp_path):
            if running(pid):
                os.kill(pid, signal.SIGKILL)


def test_debug_mode_debugger_on_the_terminal(tmp_path):
    """In debug mode a failed clean opens the post-mortem debugger on the
    terminal (a pseudo-terminal here); the clean goes on when it is left."""
    import pty
    import select

    (tmp_path / "lab_leaving.py").write_text(CLEANERS)
    master, slave = pty.openpty()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p and os.path.isdir(p)))
    env["LEFTOVER_PIDS"] = str(tmp_path / "pids")
    body = """
        engine = TidyrigEngine.from_cleandefs({"class": "lab_leaving.Broken", "devices": ["A"]}, debug_=True)
        try:
            engine.clean(devices=[[testbed.devices["A"]]])
        except CleanFailed:
            print("RESULTS", dict(engine.results), flush=True)
    """
    proc = subprocess.Popen(
        [sys.executable, "-c", PRELUDE.format(lab=str(tmp_path)) + textwrap.dedent(body)],
        stdin=slave,
        stdout=slave,
        stderr=subprocess.DEVNULL,
        env=env,
        start_new_session=True,
    )
    os.close(slave)
    screen = b""

    def read_until(text):
        nonlocal screen
        deadline = time.monotonic() + RUN_TIMEOUT_SEC
        while text not in screen and time.monotonic() < deadline:
            if select.select([master], [], [], 0.1)[0]:
                try:
                    screen += os.read(master, 4096)
                except OSError:  # the terminal's last holder went
                    break
        return text in screen

    try:
        assert read_until(b"(Pdb) "), screen
        os.write(master, b"p 6 * 7\n")
        assert read_until(b"42"), screen
        os.write(master, b"c\n")
        assert read_until(b"RESULTS {'A': 'failed'}"), screen
        assert proc.wait(timeout=RUN_TIMEOUT_SEC) == 0
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        os.close(master)


def test_outcomes_larger_than_the_pipe_written_at_once_arrive_whole(tmp_path):
    # eight workers each send 400 kB at the same moment: every
    # outcome reaches the engine whole, none mixed with another
    proc = run_engine(
        tmp_path,
        """
        names = ["D%d" % n for n in range(8)]
        bed = Testbed(name="big", devices={n: Device(n) for n in names})
        engine = TidyrigEngine.from_cleandefs({"class": "lab_leaving.Bulky", "devices": names})
        engine.clean(devices=[list(bed.devices.values())])
        print("RESULTS", sorted(set(engine.results.values())))
        print("WHOLE", sorted(d.name for d in bed.devices.values() if d.clean["bulk"] == d.name * 200000))
        """,
    )
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert "RESULTS ['passed']" in proc.stdout
    assert "WHOLE %s" % ["D%d" % n for n in range(8)] in proc.stdout


def test_the_clean_worker_loads_without_the_engine(fresh):
    # the engine imports the clean worker, never the other way round
    out = fresh("""
        import sys
        import vantu.tidyrig.clean_worker
        print("vantu.tidyrig.engine" in sys.modules)
    """)
    assert out.stdout.strip() == "False", "loading the clean worker loaded the engine"
