"""A failed clean's reason reaches the device's record, the report and the
task log, in real `vantu clean` runs: an exit request with a text, and an
error whose text cannot be made (shown as "<unprintable object>"), as any
other error; the tool's own error path never fails on an error's text."""

import glob

import pytest
from one_device_lab import run_files, run_lab

CLEANERS = """
import sys
from vantu.tidyrig.bases import BaseCleaner


class TextIsNumber(Exception):
    def __str__(self):
        return 42


class TextFails(Exception):
    def __str__(self):
        raise ValueError("no text here")


def reach(name):
    # a lab script's way to end with a reason
    sys.exit("cannot reach %s: connection refused" % name)


class ExitWithReason(BaseCleaner):
    def clean(self, device):
        reach("R1")


class ExitWithStatus(BaseCleaner):
    def clean(self, device):
        sys.exit(1)


class NumberText(BaseCleaner):
    def clean(self, device):
        raise TextIsNumber("x")


class FailingText(BaseCleaner):
    def clean(self, device):
        raise TextFails()


class PlainError(BaseCleaner):
    def clean(self, device):
        raise RuntimeError("cannot reach R1: timed out")
"""


@pytest.mark.parametrize(
    "cleaner, reason",
    [
        ("ExitWithReason", "SystemExit: cannot reach R1: connection refused"),
        ("NumberText", "lab_cleaners.TextIsNumber: <unprintable object>"),
        ("FailingText", "lab_cleaners.TextFails: <unprintable object>"),
        # guard rows: a plain error keeps its text; an exit with a status
        # fails the device by its exit, as before
        ("PlainError", "RuntimeError: cannot reach R1: timed out"),
        ("ExitWithStatus", "ended without a clean outcome (exit code 1)"),
    ],
    ids=["exit-text", "text-is-number", "text-fails", "plain-error", "exit-status"],
)
def test_failure_reason_is_in_the_record(tmp_path, cleaner, reason):
    code, screen, _ = run_lab(tmp_path, CLEANERS, cleaner)

    assert code == 1, screen[-4000:]
    # the run's summary of failures ends with the reason
    assert "Clean failed on device(s): A" in screen
    summary = screen.split("Clean failed on device(s): A", 1)[1].splitlines()[1]
    assert summary.startswith("  A: ") and summary.endswith(reason), screen[-4000:]
    # the tool's own error path did not fail on the text
    assert "returned non-string" not in screen and "no text here" not in screen, screen[-4000:]
    files = run_files(tmp_path)
    assert files.tasks == [("A", "failed")]
    assert files.record["result"] == "failed"
    assert reason in "\n".join(files.record["details"])
    assert files.record_name in files.archived
    (log,) = glob.glob(str(tmp_path / "runs" / "Tidyrig_*" / "Tidyrig.log"))
    with open(log, encoding="utf-8") as stream:
        assert reason in stream.read()
