"""Runs that name the same run-info directory (started in the same
microsecond, as parallel jobs on one machine can be): each run makes its own
directory and takes the next free name of the same format when another run
has its name; its task log, reporter and archive follow the name it took.
Through the real logging set-up with the clock fixed and names taken
beforehand, and with ten real `vantu clean` runs of the example lab started
together into one run-info root."""

import datetime
import os
import re
import shutil
import subprocess
import sys
import time
import zipfile
from pathlib import Path

import pytest
from driver_helpers import child_env, run_clean_command

from vantu.log import managed_handlers
from vantu.tidyrig import tidyrig_main as tm

REPO = Path(__file__).resolve().parents[2]
RUN_TIMEOUT_SEC = 120
START = datetime.datetime(2024, 1, 5, 13, 45, 12, 123456)
OTHER_RUN_LOG = "a line of another run\n"


def name_at(when):
    return when.strftime(tm.DEFAULT_DIR_FORMAT)


def after(microseconds, start=START):
    return start + datetime.timedelta(microseconds=microseconds)


@pytest.fixture
def fixed_clock(monkeypatch):
    """The framework's clock as the run-info directory's naming reads it
    (no format) stands at START; read with a format it runs on."""
    real = tm.get_time
    monkeypatch.setattr(tm, "get_time", lambda fmt=None: real(fmt) if fmt is not None else START)


def another_run(path, as_file=False):
    """A run-info directory (or a file) of that name that another run made."""
    if as_file:
        path.write_text(OTHER_RUN_LOG)
    else:
        path.mkdir()
        (path / "Tidyrig.log").write_text(OTHER_RUN_LOG)


@pytest.mark.parametrize(
    "taken, as_file, takes",
    [
        ([START], False, name_at(after(1))),
        ([START, after(1), after(2)], False, name_at(after(3))),
        # the next microsecond's name is in the next second
        ([START.replace(microsecond=999999)], False, "Tidyrig_2024Jan05_13:45:13.000000"),
        # a file of that name is no directory of the run's own either
        ([START], True, name_at(after(1))),
    ],
    ids=["one-taken", "three-taken", "next-second", "a-file"],
)
def test_a_run_takes_the_next_free_name(argv, publishing, lab, tmp_path, monkeypatch, taken, as_file, takes):
    start = taken[0]
    real = tm.get_time
    monkeypatch.setattr(tm, "get_time", lambda fmt=None: real(fmt) if fmt is not None else start)
    root = tmp_path / "runs"
    root.mkdir()
    for when in taken:
        another_run(root / name_at(when), as_file)
    argv("tidyrig", "-clean_file", str(lab / "clean.yaml"), "-runinfo_dir", str(root), "-no_mail")
    driver = tm.TidyrigMain(commandline=True)
    own = str(root / takes)
    assert driver.runinfo_dir == own
    assert managed_handlers.tasklog.logfile == os.path.join(own, "Tidyrig.log")
    assert driver.reporter.directory == own and driver.reporter.logfile == os.path.join(own, "Tidyrig.log")
    assert {"Tidyrig.log", "env.txt", "testbed.clean.yaml"} <= set(os.listdir(own))
    # the other runs' directories are as they made them
    for when in taken:
        other = root / name_at(when)
        assert (other / "Tidyrig.log" if other.is_dir() else other).read_text() == OTHER_RUN_LOG
        assert not other.is_dir() or os.listdir(other) == ["Tidyrig.log"]
    assert sorted(os.listdir(root)) == sorted([name_at(when) for when in taken] + [takes])
    driver.cleanup()


def test_no_free_name_ends_the_construction(argv, publishing, tmp_path, fixed_clock):
    root = tmp_path / "runs"
    root.mkdir()
    for microseconds in range(1000):
        (root / name_at(after(microseconds))).mkdir()
    argv("tidyrig", "-runinfo_dir", str(root), "-no_mail")
    first = str(root / name_at(START))
    text = "No free run-info directory: %s and the 999 names after it exist" % first
    with pytest.raises(FileExistsError, match="^%s$" % re.escape(text)):
        tm.TidyrigMain(commandline=True)
    assert len(os.listdir(root)) == 1000
    assert all(os.listdir(root / name) == [] for name in os.listdir(root))


def test_a_directory_named_otherwise_may_exist(argv, publishing, tmp_path, fixed_clock):
    """Only the name the constructor gave is made as the run's own: the
    logging set-up called again keeps the run's directory, and a directory
    set by hand is used as it is."""
    argv("tidyrig", "-runinfo_dir", str(tmp_path / "runs"), "-no_mail")
    driver = tm.TidyrigMain(commandline=True)
    own = driver.runinfo_dir
    assert own == str(tmp_path / "runs" / name_at(START))
    driver.configure_logging()
    assert driver.runinfo_dir == own and os.listdir(tmp_path / "runs") == [name_at(START)]
    chosen = tmp_path / "chosen"
    another_run(chosen)
    driver.runinfo_dir = str(chosen)
    driver.configure_logging()
    assert driver.runinfo_dir == str(chosen) and driver.reporter.directory == str(chosen)
    assert managed_handlers.tasklog.logfile == str(chosen / "Tidyrig.log")
    driver.cleanup()


# The console script's entry, as `vantu` runs it, after the start signal
# (a file); with the fixed clock every run names the same directory.
LAUNCHER = """
import datetime, os, sys, time
go, deadline = sys.argv.pop(1), time.monotonic() + 60
while not os.path.exists(go) and time.monotonic() < deadline:
    time.sleep(0.001)
if os.environ.get("FIXED_CLOCK"):
    import vantu.utils.utils as utils
    real = utils.get_time
    start = datetime.datetime(2024, 1, 5, 13, 45, 12, 123456)
    utils.get_time = lambda fmt=None: real(fmt) if fmt is not None else start
from vantu.cli import main
sys.argv[0] = "vantu"
sys.exit(main())
"""
RUNS = 10


def run_names(text):
    """The labs a log text names."""
    return set(re.findall(r"/(lab\d+)/", text))


@pytest.mark.parametrize("fixed", [True, False], ids=["fixed-clock", "real-clock"])
def test_runs_started_together_keep_to_their_own_directories(tmp_path, fixed):
    root, archive_dir, go = tmp_path / "runs", tmp_path / "archive", tmp_path / "go"
    labs = []
    for index in range(RUNS):
        lab = tmp_path / ("lab%d" % index)
        shutil.copytree(REPO / "examples" / "lab", lab, ignore=shutil.ignore_patterns("state", "runs"))
        labs.append(lab)
    env = child_env(FIXED_CLOCK="1" if fixed else None, VANTU_LOG_ARCHIVE_URL=None)
    runs = []
    try:
        for lab in labs:
            command = [sys.executable, "-c", LAUNCHER, str(go), "clean", "-no_mail"]
            command += ["-testbed_file", str(lab / "testbed.yaml"), "-clean_file", str(lab / "clean.yaml")]
            command += ["-runinfo_dir", str(root), "-archive_dir", str(archive_dir)]
            lab_env = dict(env, PYTHONPATH=str(lab) + os.pathsep + env["PYTHONPATH"])
            runs.append(
                subprocess.Popen(
                    command,
                    cwd=lab,
                    env=lab_env,
                    stdin=subprocess.DEVNULL,
                    stdout=subprocess.PIPE,
                    stderr=subprocess.STDOUT,
                    text=True,
                )
            )
        go.touch()
        deadline = time.monotonic() + RUN_TIMEOUT_SEC
        outputs = [run.communicate(timeout=max(1, deadline - time.monotonic()))[0] for run in runs]
    finally:
        for run in runs:
            if run.poll() is None:
                run.kill()
                run.wait(timeout=30)
    assert [run.returncode for run in runs] == [0] * RUNS, outputs
    directories = sorted(path for path in root.iterdir())
    assert len(directories) == RUNS
    if fixed:
        assert [path.name for path in directories] == [name_at(after(k)) for k in range(RUNS)]
    # each directory's task log is one run's, and each run has one directory
    logs = [(path / "Tidyrig.log").read_text() for path in directories]
    assert [log.count("Executing tidyrig on testbed") for log in logs] == [1] * RUNS
    assert [log.count("Clean finished!") for log in logs] == [1] * RUNS
    owners = [run_names(log) for log in logs]
    assert all(len(owner) == 1 for owner in owners) and set.union(*owners) == {lab.name for lab in labs}
    # each archive is one run's directory
    archives = sorted(archive_dir.rglob("*.zip"))
    assert len(archives) == RUNS
    archived = []
    for archive in archives:
        with zipfile.ZipFile(archive) as packed:
            text = packed.read("Tidyrig.log").decode()
            names = sorted(name for name in packed.namelist() if not name.endswith("/"))
        (owner,) = run_names(text)
        (directory,) = [path for path, names_of in zip(directories, owners) if names_of == {owner}]
        assert names == sorted(str(p.relative_to(directory)) for p in directory.rglob("*") if p.is_file())
        archived.append(owner)
    assert sorted(archived) == sorted(lab.name for lab in labs)


# each folder's line names its own option: the run-info directory's ends the
# run, the archive directory's only the archive
FOLDERS = {
    "runinfo": ("Run-info directory", "-runinfo_dir", 1, ""),
    "archive": ("Archive directory", "-archive_dir", 0, "Failed to create archive file: "),
}


@pytest.mark.parametrize(
    "folder, place, named, kind",
    [
        ("runinfo", "runs", "runs", "a named pipe"),
        ("runinfo", "runs", "runs", "a file"),
        # another account's file, linked where the folder goes
        ("runinfo", "runs", "runs", "a hard link"),
        ("runinfo", "runs", "runs/deeper", "a file"),
        ("archive", "archive", "archive", "a file"),
        ("archive", "archive", "archive/deeper", "a file"),
    ],
    ids=["named-pipe", "file", "hard-link", "file-above", "archive-file", "archive-file-above"],
)  # fmt: skip
def test_no_folder_where_a_run_folder_goes_is_told_in_one_line(tmp_path, folder, place, named, kind):
    (tmp_path / "lab_noop.py").write_text(
        "from vantu.tidyrig.bases import BaseCleaner\nclass Noop(BaseCleaner):\n    def clean(self, device):\n"
        "        pass\n"
    )
    (tmp_path / "testbed.yaml").write_text("testbed:\n  name: tb\ndevices:\n  A: {os: iosxe}\n")
    (tmp_path / "clean.yaml").write_text("cleaners:\n  N:\n    class: lab_noop.Noop\n    devices: [A]\n")
    if kind == "a named pipe":
        os.mkfifo(tmp_path / place)
    elif kind == "a hard link":
        (tmp_path / "notes").write_text("kept\n")
        os.link(tmp_path / "notes", tmp_path / place)
    else:
        (tmp_path / place).write_text("kept\n")
    folders = {"runinfo": "runs", "archive": "archive", folder: named}
    args = ["-testbed_file", "testbed.yaml", "-clean_file", "clean.yaml", "-no_mail"]
    args += ["-runinfo_dir", folders["runinfo"], "-archive_dir", folders["archive"]]
    code, screen = run_clean_command(tmp_path, args, VANTU_LOG_ARCHIVE_URL=None, VANTU_SETTINGS_FILE=None)

    label, option, status, prefix = FOLDERS[folder]
    assert code == status, screen[-4000:]
    assert "Traceback" not in screen, screen[-4000:]
    what = "a named pipe" if kind == "a named pipe" else "a file"
    line = "%s%s %s cannot be made: %s is %s, not a folder; give %s a folder this account can write"
    expected = line % (prefix, label, tmp_path / named, tmp_path / place, what, option)
    assert [text.split("-ERROR: ", 1)[1] for text in screen.splitlines() if "-ERROR: " in text] == [expected]
    if kind != "a named pipe":
        assert (tmp_path / place).read_text() == "kept\n"
