"""A reader of the tool's screen that goes away (`| head -5`, a pager quit,
`tee` ended by Control-C): real runs whose standard output is a pipe the
test closes, clean-only and with a bring-up (unbuffered, as container
images run Python). The run stops writing to the screen and goes on:
every device cleaned, the topology torn down, one line in the task log,
the run's own exit status."""

import errno
import glob
import os
import subprocess
import sys
import threading
import time

import pytest
from tool_runs import LAUNCHER, RUN_TIMEOUT_SEC, assert_nothing_left, env_for_child, kill_session, write_lab

DEVICES = ["R%d" % number for number in range(1, 7)]

# a cleaner that prints as lab cleaners do
PRINTING_CLEANERS = """
from vantu.tidyrig.bases import BaseCleaner

class Printing(BaseCleaner):
    def clean(self, device):
        for step in range(50):
            print("%s: step %d of the clean" % (device.name, step))
"""

STOPPED = "Screen output stopped (standard output cannot be written: EPIPE); the run goes on"


def write_clean_only_lab(tmp_path):
    (tmp_path / "lab_printing.py").write_text(PRINTING_CLEANERS)
    devices = "".join("  %s: {os: iosxe}\n" % name for name in DEVICES)
    (tmp_path / "testbed.yaml").write_text("testbed: {name: tb}\ndevices:\n" + devices)
    (tmp_path / "clean.yaml").write_text(
        "cleaners:\n  P:\n    class: lab_printing.Printing\n    devices: [%s]\n" % ", ".join(DEVICES)
    )


class Screen:
    """The run's standard output: a pipe read line by line in a thread,
    closed after `lines` lines (None: read to its end) or when `close()`
    is called."""

    def __init__(self, lines):
        self.read_end, self.write_end = os.pipe()
        self.lines = lines
        self.seen = []
        self.closed = threading.Event()
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)

    def _read(self):
        with os.fdopen(os.dup(self.read_end), "rb", buffering=0) as stream:
            for line in iter(stream.readline, b""):
                self.seen.append(line)
                if self.closed.is_set() or (self.lines is not None and len(self.seen) >= self.lines):
                    self.close()
                    return

    def close(self):
        with self.lock:
            if self.read_end is not None:
                self.closed.set()
                os.close(self.read_end)
                self.read_end = None


def start_run(tmp_path, screen, bringup, extra_env):
    args = ["clean", "-testbed_file", "testbed.yaml", "-clean_file", "clean.yaml", "-no_mail"]
    args += ["-runinfo_dir", "runs", "-archive_dir", "runs/archive"]
    env = dict(env_for_child(), VANTU_LOG_ARCHIVE_URL="", **extra_env)
    if not bringup:
        env["PYTHONPATH"] = str(tmp_path) + os.pathsep + env["PYTHONPATH"]
    with open(tmp_path / "errors.txt", "w") as errors:
        proc = subprocess.Popen(
            [sys.executable, "-c", LAUNCHER, "PRE_TEARDOWN_SETTLING_TIME_SEC=0", *args],
            cwd=tmp_path,
            env=env,
            stdout=screen.write_end,
            stderr=errors,
            start_new_session=True,
        )
    os.close(screen.write_end)
    screen.thread.start()
    return proc


def open_for_the_cleaner(fifo, proc):
    """The FIFO opened for writing once the cleaner waits on it, the run
    failing the test should it end or take too long before."""
    deadline = time.monotonic() + RUN_TIMEOUT_SEC
    while True:
        try:
            return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as error:
            if error.errno != errno.ENXIO:
                raise
        assert proc.poll() is None, "the run ended before its clean"
        assert time.monotonic() < deadline, "the clean did not begin"
        time.sleep(0.02)


# the run, when the reader goes (after so many lines, while the clean
# waits, or never), and the environment
@pytest.mark.parametrize(
    "bringup, gone, env",
    [
        (False, 5, {}),
        (False, None, {}),
        (True, 5, {"PYTHONUNBUFFERED": "1"}),
        # the worker server runs already and writes to the pipe in the
        # teardown, as after `-interactive True | tee log` and Control-C
        (True, "during the clean", {"PYTHONUNBUFFERED": "1"}),
        (True, None, {"PYTHONUNBUFFERED": "1"}),
    ],
    ids=["clean-head", "clean-read-whole", "bringup-head", "bringup-gone-in-the-clean", "bringup-read-whole"],
)
def test_a_reader_gone_costs_the_run_its_screen_only(tmp_path, bringup, gone, env):
    fifo = tmp_path / "hold"
    if bringup:
        os.mkfifo(fifo)
        events = write_lab(tmp_path, cleaner={"wait_for": str(fifo)})
    else:
        write_clean_only_lab(tmp_path)
    screen = Screen(gone if isinstance(gone, int) else None)
    proc = start_run(tmp_path, screen, bringup, env)
    try:
        if bringup:
            # the clean waits on the FIFO until it is opened and closed
            os.close(open_for_the_cleaner(fifo, proc))
            if gone == "during the clean":
                screen.close()
        status = proc.wait(timeout=RUN_TIMEOUT_SEC)
    finally:
        kill_session(proc.pid)
        if proc.poll() is None:
            proc.kill()
        proc.wait(10)
        screen.close()
    errors = (tmp_path / "errors.txt").read_text()
    [task_log] = glob.glob(str(tmp_path / "runs" / "Tidyrig_*" / "Tidyrig.log"))
    with open(task_log) as stream:
        logged = stream.read()
    assert status == 0, errors[-3000:] + logged[-3000:]
    assert "Traceback" not in errors and "Logging error" not in errors, errors[-3000:]
    assert logged.count(STOPPED) == (0 if gone is None else 1), logged[-3000:]
    if bringup:
        assert events.read_text().splitlines()[-2:] == ["clean vr-1", "teardown"]
        assert "Clean of device vr-1 passed" in logged
    else:
        assert all("Clean of device %s passed" % name in logged for name in DEVICES), logged[-3000:]
    assert len(glob.glob(str(tmp_path / "runs" / "archive" / "*" / "*.zip"))) == 1
    if gone is None:
        assert b"Clean finished!" in b"".join(screen.seen)
    assert_nothing_left(proc.pid)
