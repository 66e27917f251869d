"""Clean-only runs that end early, through the real console command in its own
session (a signal to its group reaches every process, as Control-C from a
terminal does): Control-C or SIGTERM during a clean, SIGTERM while the run is
archived, and a cleaner that outlasts the clean time limit and refuses
SIGTERM."""

import glob
import os
import signal
import socket
import subprocess
import sys
import time

import pytest
import yaml
from driver_helpers import child_env
from proc_table import session_processes

RUN_TIMEOUT_SEC = 60

SLOW = """
import os, signal, time
from vantu.tidyrig.bases import BaseCleaner
class Slow(BaseCleaner):
    def clean(self, device):
        open(os.path.join(os.environ["STARTED_DIR"], device.name), "w").close()
        time.sleep(300)
class Stubborn(Slow):
    def clean(self, device):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        Slow.clean(self, device)
class Quick(BaseCleaner):
    def clean(self, device):
        pass
class Bulky(BaseCleaner):
    # a large file in the run-info directory (sparse: it takes no room), so
    # that the run's archive takes a while (finished after SIGTERM, so not
    # so long that a busy machine runs out of the test's time)
    def clean(self, device):
        import glob
        (runinfo,) = glob.glob("runs/Tidyrig_*")
        with open(os.path.join(runinfo, "bulk-" + device.name), "wb") as stream:
            stream.truncate(512 << 20)
class LoudWhenStopped(Slow):
    # SIGTERM becomes an error whose outcome is larger than a pipe holds
    def clean(self, device):
        def stopped(signum, frame):
            raise RuntimeError("stopped " + "x" * 1000000)
        signal.signal(signal.SIGTERM, stopped)
        Slow.clean(self, device)
"""


def start_clean(tmp_path, cleaner, *extra, mail=False, **env_values):
    (tmp_path / "lab_slow.py").write_text(SLOW)
    (tmp_path / "testbed.yaml").write_text("testbed:\n  name: tb\ndevices:\n  A: {os: iosxe}\n  B: {os: nxos}\n")
    (tmp_path / "clean.yaml").write_text(
        "cleaners:\n  Slow:\n    class: lab_slow.%s\n    devices: [A, B]\ndevices: {A: {}, B: {}}\n" % cleaner
    )
    started = tmp_path / "started"
    started.mkdir()
    env = child_env(STARTED_DIR=str(started), **env_values)
    env["PYTHONPATH"] = os.pathsep.join([str(tmp_path), env["PYTHONPATH"]])
    command = [sys.executable, "-m", "vantu.cli", "clean", "-clean_file", "clean.yaml", "-testbed_file"]
    command += ["testbed.yaml", "-runinfo_dir", "runs", *extra] + ([] if mail else ["-no_mail"])
    return subprocess.Popen(
        command,
        cwd=tmp_path,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        start_new_session=True,
    )


def report_results(tmp_path):
    (report,) = glob.glob(str(tmp_path / "runs" / "*" / "tidyrig_report.yaml"))
    with open(report) as stream:
        return [(t["name"], t["result"]) for t in yaml.safe_load(stream)["tasks"]]


@pytest.mark.parametrize(
    "cleaner",
    [
        "Stubborn",
        # a worker killed half-way through its outcome must not leave the
        # tool waiting for the rest of it
        "LoudWhenStopped",
    ],
)
def test_time_limit_bounds_the_run(tmp_path, cleaner):
    proc = start_clean(tmp_path, cleaner, VANTU_CLEAN_TIMEOUT_SEC="1")
    try:
        screen, _ = proc.communicate(timeout=RUN_TIMEOUT_SEC)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
    assert proc.returncode == 1, screen[-4000:]
    for name in "AB":
        assert "Clean of device %s did not end within the clean time limit of 1.0 seconds" % name in screen
    assert "Clean finished!" in screen
    assert report_results(tmp_path) == [("A", "failed"), ("B", "failed")]


def wait_for_both_cleans(tmp_path, proc):
    started = tmp_path / "started"
    deadline = time.monotonic() + RUN_TIMEOUT_SEC
    while len(os.listdir(started)) < 2 and proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)


def finish(proc):
    try:
        screen, _ = proc.communicate(timeout=RUN_TIMEOUT_SEC)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
    return screen


def assert_nothing_left(sid):
    deadline = time.monotonic() + 15
    while session_processes(sid) and time.monotonic() < deadline:
        time.sleep(0.05)
    left = session_processes(sid)
    for pid in left:
        os.kill(pid, signal.SIGKILL)
    assert not left, "processes of the run left behind: %s" % left


def assert_interrupted(tmp_path, screen):
    assert "Process TidyrigWorker" not in screen and "Process CleanWorker" not in screen, screen
    assert "Clean finished!" not in screen
    assert "Clean of device A was interrupted" in screen and "Clean of device B was interrupted" in screen
    assert report_results(tmp_path) == [("A", "errored"), ("B", "errored")]
    for record in glob.glob(str(tmp_path / "runs" / "*" / "clean_reports" / "*.yaml")):
        with open(record) as stream:
            device = yaml.safe_load(stream)
        assert device["details"] == ["Clean of device %s was interrupted" % device["device"]]


def interrupt(proc, how):
    if how == "control-c":
        # from the terminal: the whole group hears it
        os.killpg(proc.pid, signal.SIGINT)
        return
    # from outside (a job scheduler, kill): the tool alone hears it
    os.kill(proc.pid, signal.SIGTERM)
    if how == "sigterm twice":
        time.sleep(1)
        os.kill(proc.pid, signal.SIGTERM)


@pytest.mark.parametrize(
    "cleaner, how",
    [
        ("Slow", "control-c"),
        ("Slow", "sigterm"),
        # the workers take their time to end (they refuse SIGTERM and are
        # killed after the engine's grace); a second SIGTERM meanwhile must
        # not leave them running
        ("Stubborn", "sigterm twice"),
    ],
)
def test_interrupt_during_the_clean(tmp_path, cleaner, how):
    proc = start_clean(tmp_path, cleaner)
    try:
        wait_for_both_cleans(tmp_path, proc)
        interrupt(proc, how)
    finally:
        screen = finish(proc)
    assert proc.returncode == 1, screen
    assert_interrupted(tmp_path, screen)
    assert_nothing_left(proc.pid)


def test_sigterm_while_the_run_is_archived_finishes_the_archive(tmp_path):
    proc = start_clean(tmp_path, "Bulky", "-archive_dir", "runs/archive")
    partial = []
    try:
        deadline = time.monotonic() + RUN_TIMEOUT_SEC
        while not partial and proc.poll() is None and time.monotonic() < deadline:
            partial = glob.glob(str(tmp_path / "runs" / "archive" / "*" / "*.zip.part"))
            time.sleep(0.02)
        assert partial, "the archive was never begun"
        os.kill(proc.pid, signal.SIGTERM)
    finally:
        screen = finish(proc)
    # the run failed by the signal; the clean itself had passed
    assert proc.returncode == 1, screen
    assert "Clean of device A passed" in screen, screen
    assert "-ERROR: The run was sent SIGTERM: it ends with status 1.\n" in screen and "Traceback" not in screen, screen
    # the archive begun is finished; no partial file is left
    [archive] = glob.glob(str(tmp_path / "runs" / "archive" / "*" / "*"))
    assert archive.endswith(".zip"), screen
    assert report_results(tmp_path) == [("A", "passed"), ("B", "passed")]
    assert_nothing_left(proc.pid)


def test_sigterm_outside_the_guarded_phases_fails_the_run(tmp_path):
    # the report mail is the run's last step: its server takes the
    # connection and never answers, and SIGTERM comes meanwhile
    with socket.socket() as server:
        server.bind(("127.0.0.1", 0))
        server.listen()
        server.settimeout(RUN_TIMEOUT_SEC)
        proc = start_clean(
            tmp_path,
            "Quick",
            "-archive_dir",
            "runs/archive",
            mail=True,
            VANTU_SMTP_HOST="127.0.0.1",
            VANTU_SMTP_PORT=str(server.getsockname()[1]),
        )
        try:
            connection, _ = server.accept()
            os.kill(proc.pid, signal.SIGTERM)
        finally:
            screen = finish(proc)
        connection.close()
    assert proc.returncode == 1, screen
    assert "-ERROR: The run was sent SIGTERM: it ends with status 1.\n" in screen, screen
    assert "Traceback" not in screen and "Failed to send email." not in screen, screen
    assert report_results(tmp_path) == [("A", "passed"), ("B", "passed")]
    assert_nothing_left(proc.pid)
