"""The run's files stay where the run started them, in real `vantu clean`
runs with a relative run-info and archive directory: a cleaner that changes
the working directory (in its clean, in the forked worker, or in its
constructor, in the tool's process) moves none of them; a run started in
a folder removed meanwhile, given absolute paths alone, runs. (The engine's
verdicts on a device's record: test_clean_record_verdicts.py.)"""

import glob
import os

import pytest
from driver_helpers import run_clean_command
from one_device_lab import run_files, run_lab, write_lab

CLEANERS = """
import os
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
"""


@pytest.mark.parametrize("cleaner", ["ChdirInClean", "ChdirInConstructor"])
def test_the_run_files_stay_where_the_run_started(tmp_path, cleaner):
    code, screen, other = run_lab(tmp_path, CLEANERS, cleaner)

    assert code == 0, screen[-4000:]
    assert "Clean of device A passed" in screen
    # nothing of the run's went into the folder the cleaner moved to
    assert os.listdir(other) == []
    files = run_files(tmp_path)
    assert files.tasks == [("A", "passed")]
    assert files.record["result"] == "passed" and files.record["stopped"]
    assert {"Tidyrig.log", "env.txt", "tidyrig_report.yaml", files.record_name} <= files.archived


def test_a_relative_settings_file_is_read_where_the_run_started(tmp_path):
    # the settings are read again after the cleaner's constructor moved away
    (tmp_path / "site.yaml").write_text("clean_timeout_sec: 60\nclean_max_parallel: 2\n")
    code, screen, other = run_lab(
        tmp_path, CLEANERS, "ChdirInConstructor", VANTU_SETTINGS_FILE="site.yaml", VANTU_CLEAN_TIMEOUT_SEC=None
    )

    assert code == 0, screen[-4000:]
    assert "Clean of device A passed" in screen
    assert "no such file" not in screen


def _run_in_a_removed_folder(tmp_path, runinfo_dir, **env_values):
    """Runs the lab from a working directory that was removed (a CI job's
    folder cleaned away under it); returns (exit status, screen)."""
    other = write_lab(tmp_path, CLEANERS, "ChdirInClean")
    (tmp_path / "gone").mkdir()
    args = ["-testbed_file", str(tmp_path / "testbed.yaml"), "-clean_file", str(tmp_path / "clean.yaml")]
    args += ["-runinfo_dir", runinfo_dir, "-archive_dir", str(tmp_path / "archive"), "-no_mail"]
    # the shell enters the folder, removes it, then starts the run there
    launcher = ["sh", "-c", 'cd "$0" && rmdir "$0" && exec "$@"', str(tmp_path / "gone")]
    return run_clean_command(
        tmp_path,
        args,
        launcher=launcher,
        OTHER_DIR=str(other),
        **{"VANTU_LOG_ARCHIVE_URL": None, "VANTU_SETTINGS_FILE": None, "HOME": str(tmp_path), **env_values},
    )


def test_a_run_started_in_a_removed_folder_runs_on_absolute_paths(tmp_path):
    code, screen = _run_in_a_removed_folder(tmp_path, str(tmp_path / "runs"))

    assert code == 0, screen[-4000:]
    assert "Traceback" not in screen, screen[-4000:]
    assert "Clean of device A passed" in screen
    (runinfo,) = glob.glob(str(tmp_path / "runs" / "Tidyrig_*"))
    with open(os.path.join(runinfo, "env.txt"), encoding="utf-8") as stream:
        assert "cwd = unknown\n" in stream.read()
    assert len(glob.glob(str(tmp_path / "archive" / "*" / "*.zip"))) == 1


def test_a_relative_folder_in_a_removed_folder_ends_the_run_in_one_line(tmp_path):
    code, screen = _run_in_a_removed_folder(tmp_path, "runs")

    assert code == 1, screen[-4000:]
    assert "Traceback" not in screen, screen[-4000:]
    line = "Run-info directory 'runs' is relative, and the folder the run started in no longer exists"
    assert [text for text in screen.splitlines() if line in text], screen[-4000:]
    assert "Clean of device A" not in screen


def test_a_relative_settings_file_in_a_removed_folder_ends_the_run_in_one_line(tmp_path):
    (tmp_path / "settings.yaml").write_text("smtp_port: 25\n")
    code, screen = _run_in_a_removed_folder(tmp_path, str(tmp_path / "runs"), VANTU_SETTINGS_FILE="settings.yaml")

    assert code == 1, screen[-4000:]
    assert "Traceback" not in screen, screen[-4000:]
    line = (
        "Settings file 'settings.yaml' (VANTU_SETTINGS_FILE) is relative, and the folder the run started in no "
        "longer exists"
    )
    assert [text for text in screen.splitlines() if text.endswith("-ERROR: " + line)], screen[-4000:]
    assert "Clean of device A" not in screen
