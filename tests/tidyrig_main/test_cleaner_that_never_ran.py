"""A cleaner whose `clean` is `async def`, in a real `vantu clean` run:
calling it only makes an object and its body never runs, so the device
fails, with a line naming the cleaner and why, and the run exits 1;
Python's warning that a coroutine was never awaited does not follow. (The
worker's own table, tests/worker/test_worker_run.py, holds the other kinds
of result.)"""

import os

from driver_helpers import run_clean_command

CLEANERS = """
import os
from vantu.tidyrig.bases import BaseCleaner

def mark(device):
    open(os.path.join(os.environ["LAB_MARKS"], device.name), "w").close()

class Awaits(BaseCleaner):
    async def clean(self, device):
        mark(device)
"""

TESTBED = "testbed:\n  name: tb\ndevices:\n  R1: {os: iosxe}\n"


def run_lab(tmp_path, cleaner):
    (tmp_path / "lab_unrun.py").write_text(CLEANERS)
    (tmp_path / "testbed.yaml").write_text(TESTBED)
    (tmp_path / "clean.yaml").write_text(
        "cleaners:\n  Lab:\n    class: lab_unrun.%s\n    devices: [R1]\ndevices:\n  R1: {}\n" % cleaner
    )
    (tmp_path / "marks").mkdir()
    args = ["-testbed_file", "testbed.yaml", "-clean_file", "clean.yaml", "-no_logdir", "-no_mail"]
    status, screen = run_clean_command(tmp_path, args, LAB_MARKS=str(tmp_path / "marks"))
    return status, screen, os.listdir(tmp_path / "marks")


def test_device_fails_naming_the_cleaner_and_why(tmp_path):
    status, output, marks = run_lab(tmp_path, "Awaits")
    assert status == 1, output[-4000:]
    assert marks == []
    line = "  R1: TypeError: Cleaner 'Awaits' did not clean device 'R1': its clean returned %s instead of running"
    line %= "a coroutine"
    assert line in output.splitlines(), output[-4000:]
    assert "Clean of device R1 failed" in output
    assert "never awaited" not in output
