"""A cleaner whose `clean` is `async def` or yields, in real `vantu clean`
runs: calling it only makes an object and its body never runs, so the
device fails, with a line naming the cleaner and why, and the run exits 1;
Python's warning that a coroutine was never awaited does not follow."""

import os

import pytest
from driver_helpers import run_clean_command

CLEANERS = """
import os
from vantu.tidyrig.bases import BaseCleaner

def mark(device):
    open(os.path.join(os.environ["LAB_MARKS"], device.name), "w").close()

class Awaits(BaseCleaner):
    async def clean(self, device):
        mark(device)

class Yields(BaseCleaner):
    def clean(self, device):
        mark(device)
        yield

class AwaitsAndYields(BaseCleaner):
    async def clean(self, device):
        mark(device)
        yield

class ReturnsAList(BaseCleaner):
    def clean(self, device):
        mark(device)
        return [device.name]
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


@pytest.mark.parametrize(
    "cleaner, returned",
    [
        ("Awaits", "a coroutine"),
        ("Yields", "a generator"),
        ("AwaitsAndYields", "an async generator"),
    ],
)
def test_device_fails_naming_the_cleaner_and_why(tmp_path, cleaner, returned):
    status, output, marks = run_lab(tmp_path, cleaner)
    assert status == 1, output[-4000:]
    assert marks == []
    line = "  R1: TypeError: Cleaner '%s' did not clean device 'R1': its clean returned %s instead of running"
    assert line % (cleaner, returned) in output.splitlines(), output[-4000:]
    assert "Clean of device R1 failed" in output
    assert "never awaited" not in output


def test_any_other_result_is_ignored(tmp_path):
    status, output, marks = run_lab(tmp_path, "ReturnsAList")
    assert status == 0, output[-4000:]
    assert marks == ["R1"]
    assert "Clean of device R1 passed" in output
