"""Control-C during a clean, through the real console command in its own
session (the signal reaches the whole process group, as from a terminal):
the devices are reported interrupted, the run's report is written, the
screen holds no worker traceback and no "Clean finished!", and the run
exits 1."""

import glob
import os
import signal
import subprocess
import sys
import time

import yaml
from driver_helpers import child_env

RUN_TIMEOUT_SEC = 60

SLOW = """
import os, time
from vantu.tidyrig.bases import BaseCleaner
class Slow(BaseCleaner):
    def clean(self, device):
        open(os.path.join(os.environ["STARTED_DIR"], device.name), "w").close()
        time.sleep(300)
"""


def test_control_c_during_the_clean(tmp_path):
    (tmp_path / "lab_slow.py").write_text(SLOW)
    (tmp_path / "testbed.yaml").write_text("testbed:\n  name: tb\ndevices:\n  A: {os: iosxe}\n  B: {os: nxos}\n")
    (tmp_path / "clean.yaml").write_text(
        "cleaners:\n  Slow:\n    class: lab_slow.Slow\n    devices: [A, B]\ndevices: {A: {}, B: {}}\n"
    )
    started = tmp_path / "started"
    started.mkdir()
    env = child_env(STARTED_DIR=str(started))
    env["PYTHONPATH"] = os.pathsep.join([str(tmp_path), env["PYTHONPATH"]])
    command = [sys.executable, "-m", "vantu.cli", "clean", "-clean_file", "clean.yaml", "-testbed_file"]
    command += ["testbed.yaml", "-runinfo_dir", "runs", "-no_mail"]
    proc = subprocess.Popen(
        command,
        cwd=tmp_path,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        start_new_session=True,
    )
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
    (report,) = glob.glob(str(tmp_path / "runs" / "*" / "tidyrig_report.yaml"))
    with open(report) as stream:
        tasks = yaml.safe_load(stream)["tasks"]
    assert [(t["name"], t["result"]) for t in tasks] == [("A", "errored"), ("B", "errored")]
    for record in glob.glob(str(tmp_path / "runs" / "*" / "clean_reports" / "*.yaml")):
        with open(record) as stream:
            device = yaml.safe_load(stream)
        assert device["details"] == ["Clean of device %s was interrupted" % device["device"]]
