"""The run's files stay where the run started them, in real `vantu clean`
runs with a relative run-info and archive directory: a cleaner that changes
the working directory (in its clean, in the forked worker, or in its
constructor, in the tool's process) moves none of them. The report, the
engine's line and the exit status agree: a device whose record does not say
passed (missing, or never finished) is failed, and so is the record of a
device whose outcome could not reach the engine."""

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

class ChdirInClean(BaseCleaner):
    def clean(self, device):
        os.chdir(OTHER)

class ChdirInConstructor(BaseCleaner):
    def __init__(self, *args, **kwargs):
        BaseCleaner.__init__(self, *args, **kwargs)
        os.chdir(OTHER)

    def clean(self, device):
        pass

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


def run_lab(tmp_path, cleaner, **env_values):
    (tmp_path / "lab_paths.py").write_text(CLEANERS)
    (tmp_path / "testbed.yaml").write_text(TESTBED)
    (tmp_path / "clean.yaml").write_text(
        "cleaners:\n  C:\n    class: lab_paths.%s\n    devices: [A]\ndevices:\n  A: {}\n" % cleaner
    )
    other = tmp_path / "other"
    other.mkdir()
    args = ["-testbed_file", "testbed.yaml", "-clean_file", "clean.yaml"]
    args += ["-runinfo_dir", "runs", "-archive_dir", "runs/archive", "-no_mail"]
    env_values = dict(OTHER_DIR=str(other), VANTU_LOG_ARCHIVE_URL=None, **env_values)
    status, screen = run_clean_command(tmp_path, args, **env_values)
    return status, screen, other


MISSING = "The clean record of device A is missing: the device counts as failed"
UNFINISHED = "The clean record of device A does not say passed: the device counts as failed"


@pytest.mark.parametrize(
    "cleaner, status, result, engine_line, detail, left_in_other",
    [
        ("ChdirInClean", 0, "passed", "Clean of device A passed", None, []),
        ("ChdirInConstructor", 0, "passed", "Clean of device A passed", None, []),
        ("RecordElsewhere", 1, "failed", UNFINISHED, UNFINISHED, ["record.yaml"]),
        ("RecordGone", 1, "failed", MISSING, MISSING, ["record.yaml"]),
        ("RecordDamaged", 1, "failed", UNFINISHED, UNFINISHED, ["record.yaml"]),
        ("Unsendable", 1, "failed", "Clean of device A failed", "Could not send the clean outcome of device 'A'", []),
    ],
    ids=[
        "chdir-in-clean",
        "chdir-in-constructor",
        "record-not-finished",
        "record-missing",
        "record-damaged",
        "outcome-not-sent",
    ],
)
def test_the_run_files_stay_and_the_verdicts_agree(
    tmp_path, cleaner, status, result, engine_line, detail, left_in_other
):
    code, screen, other = run_lab(tmp_path, cleaner)

    assert code == status, screen[-4000:]
    assert engine_line in screen
    # the engine's outcome line, whatever else says why
    assert ("Clean of device A %s" % result) in screen
    # a failed clean ends in the engine's failure, as any failed device's
    assert ("Clean failed on device(s): A" in screen) == (result == "failed")
    # nothing of the run's went into the folder the cleaner moved to
    assert sorted(os.listdir(other)) == left_in_other
    (runinfo,) = glob.glob(str(tmp_path / "runs" / "Tidyrig_*"))
    with open(os.path.join(runinfo, "tidyrig_report.yaml"), encoding="utf-8") as stream:
        report = yaml.safe_load(stream)
    assert [(task["name"], task["result"]) for task in report["tasks"]] == [("A", result)]
    (record_file,) = glob.glob(os.path.join(runinfo, "clean_reports", "*.yaml"))
    with open(record_file, encoding="utf-8") as stream:
        record = yaml.safe_load(stream)
    assert record["result"] == result and record["stopped"]
    if detail is not None:
        (text,) = record["details"]
        assert detail in text
    (archive,) = glob.glob(str(tmp_path / "runs" / "archive" / "*" / "*.zip"))
    with zipfile.ZipFile(archive) as packed:
        names = set(packed.namelist())
    assert {"Tidyrig.log", "env.txt", "tidyrig_report.yaml"} <= names
    assert os.path.relpath(record_file, runinfo) in names


def test_a_relative_settings_file_is_read_where_the_run_started(tmp_path):
    # the settings are read again after the cleaner's constructor moved away
    (tmp_path / "site.yaml").write_text("clean_timeout_sec: 60\nclean_max_parallel: 2\n")
    code, screen, other = run_lab(
        tmp_path, "ChdirInConstructor", VANTU_SETTINGS_FILE="site.yaml", VANTU_CLEAN_TIMEOUT_SEC=None
    )

    assert code == 0, screen[-4000:]
    assert "Clean of device A passed" in screen
    assert "no such file" not in screen
