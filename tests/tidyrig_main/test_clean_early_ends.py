"""Clean-only runs that end early, through the real console command in its own
session (a signal to its group reaches every process, as Control-C from a
terminal does): Control-C during a clean, and a cleaner that outlasts the
clean time limit and refuses SIGTERM."""

import glob
import os
import signal
import subprocess
import sys
import time

import pytest
import yaml
from driver_helpers import child_env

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
class LoudWhenStopped(Slow):
    # SIGTERM becomes an error whose outcome is larger than a pipe holds
    def clean(self, device):
        def stopped(signum, frame):
            raise RuntimeError("stopped " + "x" * 1000000)
        signal.signal(signal.SIGTERM, stopped)
        Slow.clean(self, device)
"""


def start_clean(tmp_path, cleaner, **env_values):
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
    command += ["testbed.yaml", "-runinfo_dir", "runs", "-no_mail"]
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


def test_control_c_during_the_clean(tmp_path):
    proc = start_clean(tmp_path, "Slow")
    started = tmp_path / "started"
    try:
        deadline = time.monotonic() + RUN_TIMEOUT_SEC
        while len(os.listdir(started)) < 2 and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        os.killpg(proc.pid, signal.SIGINT)
        screen, _ = proc.communicate(timeout=RUN_TIMEOUT_SEC)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
    assert proc.returncode == 1, screen
    assert "Process TidyrigWorker" not in screen and "Process CleanWorker" not in screen, screen
    assert "Clean finished!" not in screen
    assert "Clean of device A was interrupted" in screen and "Clean of device B was interrupted" in screen
    assert report_results(tmp_path) == [("A", "errored"), ("B", "errored")]
    for record in glob.glob(str(tmp_path / "runs" / "*" / "clean_reports" / "*.yaml")):
        with open(record) as stream:
            device = yaml.safe_load(stream)
        assert device["details"] == ["Clean of device %s was interrupted" % device["device"]]
