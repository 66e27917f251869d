"""The engine's verdict on each device agrees with the device's record, in
real `vantu clean` runs: a device whose record does not say passed
(missing, left unfinished or damaged) is failed, and so is the record of a
device whose outcome could not reach the engine; the report, the engine's
line and the exit status say the same."""

import os

import pytest
from one_device_lab import run_files, run_lab

CLEANERS = """
import os
import threading
from vantu.tidyrig.bases import BaseCleaner

OTHER = os.environ["OTHER_DIR"]

class RecordElsewhere(BaseCleaner):
    # the device's record is finished in another folder: the one in the
    # run-info directory stays as the clean's start left it
    def clean(self, device, reporter):
        reporter.path = os.path.join(OTHER, "record.yaml")

class RecordDamaged(BaseCleaner):
    # the record in the run-info directory is left as no YAML at all
    def clean(self, device, reporter):
        path = reporter.path
        reporter.path = os.path.join(OTHER, "record.yaml")
        with open(path, "w") as stream:
            stream.write("result: [unclosed\\n")

class Unsendable(BaseCleaner):
    # the clean passes, its outcome cannot reach the engine
    def clean(self, device):
        device.clean["lock"] = threading.Lock()

class RecordGone(BaseCleaner):
    # the record in the run-info directory is removed, the clean's end
    # written elsewhere
    def clean(self, device, reporter):
        os.remove(reporter.path)
        reporter.path = os.path.join(OTHER, "record.yaml")
"""

MISSING = "The clean record of device A is missing: the device counts as failed"
UNFINISHED = "The clean record of device A does not say passed: the device counts as failed"


@pytest.mark.parametrize(
    "cleaner, engine_line, detail, left_in_other",
    [
        ("RecordElsewhere", UNFINISHED, UNFINISHED, ["record.yaml"]),
        ("RecordGone", MISSING, MISSING, ["record.yaml"]),
        ("RecordDamaged", UNFINISHED, UNFINISHED, ["record.yaml"]),
        ("Unsendable", "Clean of device A failed", "Could not send the clean outcome of device 'A'", []),
    ],
    ids=["record-not-finished", "record-missing", "record-damaged", "outcome-not-sent"],
)
def test_a_device_whose_record_does_not_say_passed_fails(tmp_path, cleaner, engine_line, detail, left_in_other):
    code, screen, other = run_lab(tmp_path, CLEANERS, cleaner)

    assert code == 1, screen[-4000:]
    assert engine_line in screen
    # the engine's outcome line, whatever else says why, and its failure
    assert "Clean of device A failed" in screen
    assert "Clean failed on device(s): A" in screen
    # the record's end went where the cleaner put it, and only that
    assert sorted(os.listdir(other)) == left_in_other
    files = run_files(tmp_path)
    assert files.tasks == [("A", "failed")]
    assert files.record["result"] == "failed" and files.record["stopped"]
    (text,) = files.record["details"]
    assert detail in text
    assert files.record_name in files.archived
