"""Helpers shared by the run driver's tests."""

import os
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import pytest

RUN_TIMEOUT_SEC = 120
REPO = Path(__file__).resolve().parents[2]
# the example lab's devices, each of which its cleaner restores
LAB_DEVICES = ["R1", "R2", "SW1", "FW1"]
# the console script's entry, as `vantu` runs it
TOOL = "import sys; from vantu.cli import main; sys.argv[0] = 'vantu'; sys.exit(main())"


def child_env(**values):
    """The environment for a child interpreter that imports what this one
    does, from any working directory; `values` are set (none: removed)."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in sys.path if p and os.path.isdir(p))
    for key, value in values.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


def start_clean_command(lab, args, launcher=(), **env_values):
    """Starts the real `vantu clean args...` from the folder `lab`, whose
    modules come first on the import path, in a session of its own;
    `env_values` as for child_env; `launcher`, a command line that starts
    the interpreter's after it (one that changes the working folder or the
    user first). Its screen (output and errors) is one text pipe, odd bytes
    kept as escapes."""
    env = child_env(**env_values)
    env["PYTHONPATH"] = os.pathsep.join([str(lab), env["PYTHONPATH"]])
    return subprocess.Popen(
        [*launcher, sys.executable, "-m", "vantu.cli", "clean", *args],
        cwd=lab,
        env=env,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        encoding="utf-8",
        errors="backslashreplace",
        start_new_session=True,
    )


def run_clean_command(lab, args, timeout=RUN_TIMEOUT_SEC, launcher=(), **env_values):
    """The run of start_clean_command to its end. Returns the exit status
    and the screen. A run still going after `timeout` is ended with its
    whole process group and fails the test."""
    proc = start_clean_command(lab, args, launcher, **env_values)
    try:
        screen, _ = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        screen, _ = proc.communicate(timeout=timeout)
        pytest.fail("the run did not end within %d s:\n%s" % (timeout, screen[-4000:]))
    return proc.returncode, screen


def lab_copy(parent):
    """The example lab copied to `parent`/lab, without its state and runs."""
    lab = parent / "lab"
    shutil.copytree(REPO / "examples" / "lab", lab, ignore=shutil.ignore_patterns("state", "runs"))
    return lab


def run_lab(lab, args):
    """Runs `vantu clean args...` as the console script does, in the lab
    copy `lab` with no log archive configured. Returns the exit status, the
    output and the lab's devices whose configuration was restored."""
    env = child_env(VANTU_LOG_ARCHIVE_URL=None)
    env["PYTHONPATH"] = str(lab) + os.pathsep + env["PYTHONPATH"]
    proc = subprocess.run(
        [sys.executable, "-c", TOOL, "clean", *args],
        cwd=lab,
        env=env,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=RUN_TIMEOUT_SEC,
    )
    restored = [name for name in LAB_DEVICES if (lab / "state" / name / "startup-config").exists()]
    return proc.returncode, proc.stdout + proc.stderr, restored
