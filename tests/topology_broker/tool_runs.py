"""Runs of the tool (`vantu clean`) in subprocesses, each in a session of its
own, so that every process of the run can be found afterwards."""

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

from proc_table import session_processes

HERE = Path(__file__).resolve().parent
BIN = Path(sys.executable).parent
RUN_TIMEOUT_SEC = 40

# The console script's entry, with the broker's fixed waits shortened where
# a test asks for it (the settling pause, the grace before a kill).
LAUNCHER = """
import sys
import vantu.tidyrig.topology_broker as broker
for pair in sys.argv.pop(1).split(","):
    if pair:
        name, value = pair.split("=")
        setattr(broker, name, float(value))
from vantu.cli import main
sys.argv[0] = "vantu"
sys.exit(main())
"""

LOGICAL = """\
testbed: {name: mine}
devices:
  uut: {logical: true, type: router}
topology:
  uut:
    interfaces:
      Gi1: {link: L1, type: ethernet}
"""


def env_for_child(installed=False):
    env = dict(os.environ)
    paths = [str(HERE)]
    if not installed:
        paths += [p for p in sys.path if p and os.path.isdir(p)]
    env["PYTHONPATH"] = os.pathsep.join(paths)
    return env


def write_lab(tmp_path, orchestrator=None, cleaner=None, bringup=True):
    """A static testbed, a logical one and a clean file whose bringup section
    configures the test orchestrator."""
    (tmp_path / "logical.yaml").write_text(LOGICAL)
    (tmp_path / "testbed.yaml").write_text("testbed: {name: static}\ndevices: {}\n")
    events = tmp_path / "events"
    section = {"events": str(events), "logical_testbed": str(tmp_path / "logical.yaml")}
    section.update(orchestrator or {})
    lines = []
    if bringup:
        lines += ["bringup:", "  scripted:", "    class: bringup_plugins.ScriptedOrchestrator"]
        lines += ["    %s: %s" % (k, v) for k, v in section.items()]
    lines += ["cleaners:", "  Mark:", "    class: bringup_plugins.MarkCleaner", "    devices: [uut]"]
    lines += ["    events: %s" % events]
    lines += ["    %s: %s" % (k, v) for k, v in (cleaner or {}).items()]
    lines += ["devices:", "  uut: {}"]
    (tmp_path / "clean.yaml").write_text("\n".join(lines) + "\n")
    return events


def base_args():
    return ["clean", "-testbed_file", "testbed.yaml", "-clean_file", "clean.yaml", "-no_mail", "-no_logdir"]


def start(tmp_path, args, settings="PRE_TEARDOWN_SETTLING_TIME_SEC=0", console=False, env=None, stdin=None):
    """Starts a run; `env` adds to its environment, `stdin` is its standard
    input (a terminal, say)."""
    if console:
        cmd = [str(BIN / "vantu"), *args]
    else:
        cmd = [sys.executable, "-c", LAUNCHER, settings, *args]
    # output into a file: a process left behind cannot hold the test up
    with open(tmp_path / "output.txt", "w") as out:
        proc = subprocess.Popen(
            cmd,
            cwd=tmp_path,
            env=dict(env_for_child(installed=console), **(env or {})),
            stdin=stdin,
            stdout=out,
            stderr=subprocess.STDOUT,
            start_new_session=True,
        )
    proc.output = tmp_path / "output.txt"
    return proc


def finish(proc, timeout=RUN_TIMEOUT_SEC):
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        kill_session(proc.pid)
        proc.wait(10)
        out = proc.output.read_text()
        raise AssertionError("the run did not end within %s s:\n%s" % (timeout, out[-4000:])) from None
    return proc.returncode, proc.output.read_text()


def run(tmp_path, args=None, **kwargs):
    return finish(start(tmp_path, args or base_args(), **kwargs))


def assert_nothing_left(sid, timeout=15):
    deadline = time.monotonic() + timeout
    while session_processes(sid) and time.monotonic() < deadline:
        time.sleep(0.05)
    left = session_processes(sid)
    if left:
        kill_session(sid)
        raise AssertionError("processes of the run left behind: %s" % left)


def kill_session(sid):
    for pid in session_processes(sid):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def wait_for(path, predicate, proc, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        text = path.read_text() if path.exists() else ""
        if predicate(text.splitlines()):
            return text.splitlines()
        if proc.poll() is not None:
            break
        time.sleep(0.02)
    raise AssertionError("%s never reached the expected state: %r" % (path, path.read_text() if path.exists() else ""))
