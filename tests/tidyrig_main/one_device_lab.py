"""A lab of one device, A, cleaned by a cleaner the test writes, in real
`vantu clean` runs; and what such a run left in its run-info directory."""

import glob
import os
import types
import zipfile

import yaml
from driver_helpers import run_clean_command

TESTBED = "testbed:\n  name: tb\ndevices:\n  A: {os: iosxe}\n"


def write_lab(folder, cleaners, cleaner):
    """The testbed and a clean file that cleans A with `cleaner`, a class of
    the module source `cleaners` (imported as lab_cleaners); a spare folder,
    `other`, for the cleaners to go to (OTHER_DIR)."""
    (folder / "lab_cleaners.py").write_text(cleaners)
    (folder / "testbed.yaml").write_text(TESTBED)
    (folder / "clean.yaml").write_text(
        "cleaners:\n  C:\n    class: lab_cleaners.%s\n    devices: [A]\ndevices:\n  A: {}\n" % cleaner
    )
    other = folder / "other"
    other.mkdir()
    return other


def run_lab(folder, cleaners, cleaner, **env_values):
    """Cleans the lab from `folder` with relative run-info (runs) and
    archive (runs/archive) directories and no mail; returns the exit
    status, the screen and the spare folder."""
    other = write_lab(folder, cleaners, cleaner)
    args = ["-testbed_file", "testbed.yaml", "-clean_file", "clean.yaml"]
    args += ["-runinfo_dir", "runs", "-archive_dir", "runs/archive", "-no_mail"]
    env_values = dict(OTHER_DIR=str(other), VANTU_LOG_ARCHIVE_URL=None, **env_values)
    status, screen = run_clean_command(folder, args, **env_values)
    return status, screen, other


def run_files(folder):
    """What the one run under folder/runs left: the report's (task, result)
    pairs, A's clean record, the record's name in the run-info directory
    and the names in the run's one archive."""
    (runinfo,) = glob.glob(str(folder / "runs" / "Tidyrig_*"))
    with open(os.path.join(runinfo, "tidyrig_report.yaml"), encoding="utf-8") as stream:
        report = yaml.safe_load(stream)
    (record_file,) = glob.glob(os.path.join(runinfo, "clean_reports", "*.yaml"))
    with open(record_file, encoding="utf-8") as stream:
        record = yaml.safe_load(stream)
    (archive,) = glob.glob(str(folder / "runs" / "archive" / "*" / "*.zip"))
    with zipfile.ZipFile(archive) as packed:
        archived = set(packed.namelist())
    return types.SimpleNamespace(
        tasks=[(task["name"], task["result"]) for task in report["tasks"]],
        record=record,
        record_name=os.path.relpath(record_file, runinfo),
        archived=archived,
    )
