"""A run whose run-info directory runs out of room, on a real small file
system (a tmpfs the test mounts, as root, and unmounts in every case),
through the real console command: the run fails with one line that says so,
no traceback and no other failure text, and leaves no partial temporary
file."""

import glob
import os
import shutil
import subprocess
import sys

import pytest
from driver_helpers import child_env

RUN_TIMEOUT_SEC = 120
FS_SIZE = "1m"
ROOMY_FS_SIZE = "64m"
# tmpfs gives each file whole pages
PAGE = os.sysconf("SC_PAGE_SIZE")
# What a run writes into its run-info directory before the clean, each write
# failing the run early when it finds no room: the environment record, which
# grows with the environment (a long PYTHONPATH in a whole suite, a CI's
# variables), and the copies of the inputs.
WRITTEN_BEFORE_THE_CLEAN = ("env.txt", "testbed.static.yaml", "testbed.clean.yaml")
# a tmpfs with room for those and one page more (the task log's first lines,
# a record a few bytes longer than in the measuring run), measured on a run
# of the same lab in the same environment
MEASURED = "what the run writes before the clean"
NO_ROOT = "mounting a small file system needs root (run the tests as root)"
OUT_OF_ROOM = "is out of room (No space left on device): the run's files there are incomplete"

FILL = """
import errno, os

def fill(folder):
    # every block of the file system, then what a last small write takes
    with open(os.path.join(folder, "filler"), "wb", buffering=0) as stream:
        for size in (1 << 16, 1 << 10, 1):
            try:
                while True:
                    stream.write(b"x" * size)
            except OSError as error:
                if error.errno != errno.ENOSPC:
                    raise
"""

CLEANERS = (
    FILL
    + """
import time
from vantu.tidyrig.bases import BaseCleaner

class FillsTheDisk(BaseCleaner):
    # A's clean fills the file system (with FS_DIR set); the others wait for
    # it, so that every worker writes its end into a full file system
    def clean(self, device):
        marks = os.environ["CLEANED_DIR"]
        if device.name == "A":
            if os.environ.get("FS_DIR"):
                fill(os.environ["FS_DIR"])
        else:
            deadline = time.monotonic() + 30
            while not os.path.exists(os.path.join(marks, "A")) and time.monotonic() < deadline:
                time.sleep(0.02)
        open(os.path.join(marks, device.name), "w").close()
"""
)


def mount(mount_point, size):
    command = ["mount", "-t", "tmpfs", "-o", "size=" + size, "tidyrig-test", str(mount_point)]
    subprocess.run(command, check=True, timeout=30)


def unmount(mount_point):
    if subprocess.run(["umount", str(mount_point)], timeout=30).returncode != 0:
        subprocess.run(["umount", "-l", str(mount_point)], check=True, timeout=30)


def room_before_the_clean(tmp_path, mount_point):
    """The size of a tmpfs that holds what a run of the lab writes before
    its clean and little more, measured on such a run on a roomy one."""
    proc, screen, marks = run_clean(tmp_path, mount_point, tmp_path / "measuring-archive", False)
    assert proc.returncode == 0 and marks == ["A", "B", "C"], screen[-4000:]
    (runinfo,) = (mount_point / "runs").glob("Tidyrig_*")
    pages = sum(-(-os.path.getsize(runinfo / name) // PAGE) for name in WRITTEN_BEFORE_THE_CLEAN)
    return "%dk" % ((pages + 1) * PAGE // 1024)


@pytest.fixture
def small_fs(tmp_path, request):
    """A tmpfs of FS_SIZE, or of the size the test gives (indirect), or
    MEASURED; unmounted in every case."""
    if os.geteuid() != 0:
        pytest.skip(NO_ROOT)
    mount_point = tmp_path / "fs"
    mount_point.mkdir()
    size = getattr(request, "param", FS_SIZE)
    if size == MEASURED:
        mount(mount_point, ROOMY_FS_SIZE)
        try:
            size = room_before_the_clean(tmp_path, mount_point)
        finally:
            unmount(mount_point)
    mount(mount_point, size)
    try:
        yield mount_point
    finally:
        unmount(mount_point)


def run_clean(tmp_path, fs, archive_dir, fills, padding=0):
    (tmp_path / "lab_fill.py").write_text(CLEANERS)
    (tmp_path / "testbed.yaml").write_text("testbed:\n  name: tb\ndevices:\n  A: {}\n  B: {}\n  C: {}\n")
    (tmp_path / "clean.yaml").write_text(
        "cleaners:\n  Fill:\n    class: lab_fill.FillsTheDisk\n    devices: [A, B, C]\ndevices: {}\n"
    )
    cleaned = tmp_path / "cleaned"
    shutil.rmtree(cleaned, ignore_errors=True)  # a measuring run's marks
    cleaned.mkdir()
    env = child_env(CLEANED_DIR=str(cleaned), FS_DIR=str(fs) if fills else None)
    # an environment longer than the record's write buffer: env.txt meets the
    # full disk while it is written, and again when it is closed
    if padding:
        env["LONG_VALUE"] = "x" * padding
    env["PYTHONPATH"] = os.pathsep.join([str(tmp_path), env["PYTHONPATH"]])
    command = [sys.executable, "-m", "vantu.cli", "clean", "-clean_file", "clean.yaml", "-testbed_file"]
    command += ["testbed.yaml", "-runinfo_dir", str(fs / "runs"), "-archive_dir", str(archive_dir)]
    command += ["-no_mail"]
    proc = subprocess.run(command, cwd=tmp_path, env=env, capture_output=True, text=True, timeout=RUN_TIMEOUT_SEC)
    return proc, proc.stdout + proc.stderr, sorted(os.listdir(cleaned))


def fill_before(tmp_path, fs):
    namespace = {}
    exec(FILL, namespace)
    namespace["fill"](str(fs))


def no_fill(tmp_path, fs):
    pass


@pytest.mark.parametrize(
    "fill, fills, small_fs, archive_elsewhere, cleaned, padding",
    [
        # env.txt cannot be written: an early failure, nothing is cleaned
        (fill_before, False, FS_SIZE, False, [], 0),
        (fill_before, False, FS_SIZE, False, [], 4 * PAGE),
        # the devices are cleaned, their records and the run's report cannot be
        (no_fill, True, FS_SIZE, False, ["A", "B", "C"], 0),
        # the run's own files fill the file system; the clean finishes, then
        # the run's report cannot be written; the archive is made elsewhere
        (no_fill, False, MEASURED, True, ["A", "B", "C"], 0),
    ],
    ids=[
        "full before the run",
        "full before a run with a long environment",
        "full during the clean",
        "full of the runs files",
    ],
    indirect=["small_fs"],
)
def test_one_line_says_the_run_info_directory_is_out_of_room(
    tmp_path, small_fs, fill, fills, archive_elsewhere, cleaned, padding
):
    fill(tmp_path, small_fs)
    archive_dir = tmp_path / "archive" if archive_elsewhere else small_fs / "runs" / "archive"
    proc, screen, marks = run_clean(tmp_path, small_fs, archive_dir, fills, padding)

    assert proc.returncode == 1, screen[-4000:]
    assert marks == cleaned
    (runinfo,) = [path for path in glob.glob(str(small_fs / "runs" / "Tidyrig_*")) if os.path.isdir(path)]
    told = [line for line in screen.splitlines() if OUT_OF_ROOM in line]
    assert len(told) == 1, screen[-4000:]
    assert told[0].endswith("ERROR: The run-info directory %s %s" % (runinfo, OUT_OF_ROOM))
    assert "--- Logging error ---" not in screen
    assert "Process CleanWorker" not in screen
    assert "Traceback" not in screen and "failed at an early stage" not in screen, screen[-4000:]
    if archive_elsewhere:
        assert "-ERROR: " not in screen.replace(told[0], ""), screen[-4000:]
        assert list(archive_dir.rglob("*.zip"))
    left = [
        os.path.join(folder, name)
        for folder, _, names in os.walk(small_fs)
        for name in names
        if name.endswith((".tmp", ".part"))
    ]
    assert left == []
