"""The engine's verdict on each device agrees with the device's record, in
real `vantu clean` runs: a device whose record does not say passed
(missing, left unfinished or damaged) is failed, and so is the record of a
device whose outcome could not reach the engine; the report, the engine's
line and the exit status say the same."""

import glob
import os
import zipfile

import pytest
import yaml
from driver_helpers import run_clean_command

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

TESTBED = "testbed:\n  name: tb\ndevices:\n  A: {os: iosxe}\n"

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
    (tmp_path / "lab_records.py").write_text(CLEANERS)
    (tmp_path / "testbed.yaml").write_text(TESTBED)
    (tmp_path / "clean.yaml").write_text(
        "cleaners:\n  C:\n    class: lab_records.%s\n    devices: [A]\ndevices:\n  A: {}\n" % cleaner
    )
    other = tmp_path / "other"
    other.mkdir()
    args = ["-testbed_file", "testbed.yaml", "-clean_file", "clean.yaml"]
    args += ["-runinfo_dir", "runs", "-archive_dir", "runs/archive", "-no_mail"]
    code, screen = run_clean_command(tmp_path, args, OTHER_DIR=str(other), VANTU_LOG_ARCHIVE_URL=None)

    assert code == 1, screen[-4000:]
    assert engine_line in screen
    # the engine's outcome line, whatever else says why, and its failure
    assert "Clean of device A failed" in screen
    assert "Clean failed on device(s): A" in screen
    # the record's end went where the cleaner put it, and only that
    assert sorted(os.listdir(other)) == left_in_other
    (runinfo,) = glob.glob(str(tmp_path / "runs" / "Tidyrig_*"))
    with open(os.path.join(runinfo, "tidyrig_report.yaml"), encoding="utf-8") as stream:
        report = yaml.safe_load(stream)
    assert [(task["name"], task["result"]) for task in report["tasks"]] == [("A", "failed")]
    (record_file,) = glob.glob(os.path.join(runinfo, "clean_reports", "*.yaml"))
    with open(record_file, encoding="utf-8") as stream:
        record = yaml.safe_load(stream)
    assert record["result"] == "failed" and record["stopped"]
    (text,) = record["details"]
    assert detail in text
    (archive,) = glob.glob(str(tmp_path / "runs" / "archive" / "*" / "*.zip"))
    with zipfile.ZipFile(archive) as packed:
        assert os.path.relpath(record_file, runinfo) in packed.namelist()
