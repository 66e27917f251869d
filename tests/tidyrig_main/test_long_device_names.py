"""Device names as long as a testbed allows, through the real console
command: each device is cleaned and reported like any other, in record files
whose names the file system takes."""

import glob
import hashlib
import os
import subprocess
import sys

import yaml
from driver_helpers import child_env

RUN_TIMEOUT_SEC = 120

NAMES = [
    "R1",
    "D" * 240,
    "E" * 600,
    "core/" * 60,
    "é" * 200 + "x" * 100,
    "ré" * 150,
]

CLEANERS = """
import hashlib, os
from vantu.tidyrig.bases import BaseCleaner
class Mark(BaseCleaner):
    def clean(self, device):
        name = hashlib.sha256(device.name.encode()).hexdigest()
        open(os.path.join(os.environ["CLEANED_DIR"], name), "w").close()
"""


def test_every_device_cleans_and_reports(tmp_path):
    (tmp_path / "lab_mark.py").write_text(CLEANERS)
    testbed = {"testbed": {"name": "tb"}, "devices": {name: {"os": "iosxe"} for name in NAMES}}
    (tmp_path / "testbed.yaml").write_text(yaml.safe_dump(testbed, allow_unicode=True, width=10000, sort_keys=False))
    clean = {"cleaners": {"Mark": {"class": "lab_mark.Mark", "devices": NAMES}}, "devices": {}}
    (tmp_path / "clean.yaml").write_text(yaml.safe_dump(clean, allow_unicode=True, width=10000, sort_keys=False))
    cleaned = tmp_path / "cleaned"
    cleaned.mkdir()
    env = child_env(CLEANED_DIR=str(cleaned))
    env["PYTHONPATH"] = os.pathsep.join([str(tmp_path), env["PYTHONPATH"]])
    command = [sys.executable, "-m", "vantu.cli", "clean", "-clean_file", "clean.yaml", "-testbed_file"]
    command += ["testbed.yaml", "-runinfo_dir", "runs", "-no_mail"]
    proc = subprocess.run(command, cwd=tmp_path, env=env, capture_output=True, text=True, timeout=RUN_TIMEOUT_SEC)
    screen = proc.stdout + proc.stderr

    assert proc.returncode == 0, screen[-4000:]
    assert "Traceback" not in screen
    assert sorted(os.listdir(cleaned)) == sorted(hashlib.sha256(name.encode()).hexdigest() for name in NAMES)
    (runinfo,) = glob.glob(str(tmp_path / "runs" / "*"))
    with open(os.path.join(runinfo, "tidyrig_report.yaml"), encoding="utf-8") as stream:
        tasks = yaml.safe_load(stream)["tasks"]
    assert [(task["name"], task["result"]) for task in tasks] == [(name, "passed") for name in NAMES]
    records = sorted(os.listdir(os.path.join(runinfo, "clean_reports")))
    assert records[0] == "001_R1.yaml"
    assert all(len(os.fsencode(record)) <= 255 - len(".4294967295.tmp") for record in records)
    devices = []
    for record in records:
        with open(os.path.join(runinfo, "clean_reports", record), encoding="utf-8") as stream:
            devices.append(yaml.safe_load(stream)["device"])
    assert devices == NAMES
