"""scripts/example and scripts/setup-venv run the Python TIDYRIG_PYTHON
names, or stop in one line when the environment was made from another one.
Each case runs the scripts from a copy of them in tmp_path, with an
environment of its own made there: the project's .venv is never touched."""

import glob
import os
import platform
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[1]
RUN_TIMEOUT_SEC = 60
IDENTITY = "import os, platform, sys; print(os.path.realpath(sys.base_prefix), platform.python_version())"
REFUSAL = "was made from another Python"

# `vantu` of the environment: says which Python it runs on
FAKE_VANTU = """#!/usr/bin/env bash
exec "$(dirname "$0")/python" -c 'import platform; print("vantu on", platform.python_version())'
"""
# `python -m pip`: notes the interpreter that ran it, never installs
FAKE_PIP = "import sys\nwith open(%r, 'a') as f:\n    f.write(sys.executable + ' ' + ' '.join(sys.argv[1:]) + '\\n')\n"


def identity(python):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    return subprocess.run([python, "-c", IDENTITY], env=env, capture_output=True, text=True, check=True).stdout


def this_python():
    return os.path.join(sys.base_prefix, "bin", "python3")


def another_python():
    """An installed interpreter other than the one running the tests."""
    candidates = sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/3.*/bin/python3")))
    candidates += sorted(glob.glob("/usr/bin/python3.*[0-9]"))
    own = identity(this_python())
    for python in candidates:
        try:
            if identity(python) != own:
                return python
        except (OSError, subprocess.CalledProcessError):
            continue
    raise AssertionError("no Python but %s installed to name" % platform.python_version())


@pytest.fixture
def copy(tmp_path):
    """The scripts, the README (the example's command) and the lab's folder
    in tmp_path, and an environment `.venv` made there from this Python,
    holding a `vantu` newer than any source."""
    shutil.copytree(REPO / "scripts", tmp_path / "scripts")
    shutil.copy(REPO / "README.md", tmp_path)
    (tmp_path / "requirements-dev.txt").write_text("")
    (tmp_path / "examples" / "lab" / "runs" / "archive").mkdir(parents=True)
    subprocess.run([this_python(), "-m", "venv", "--without-pip", str(tmp_path / ".venv")], check=True)
    vantu = tmp_path / ".venv" / "bin" / "vantu"
    vantu.write_text(FAKE_VANTU)
    vantu.chmod(0o755)
    fake = tmp_path / "fake"
    (fake / "pip").mkdir(parents=True)
    (fake / "pip" / "__main__.py").write_text(FAKE_PIP % str(tmp_path / "pip-runs"))
    return tmp_path


@pytest.mark.parametrize(
    "script, named, runs",
    [
        # the environment was made from another Python than the one named
        ("example", "another", False),
        ("setup-venv", "another", False),
        # naming the Python it was made from, or none, runs as before
        ("example", "same", True),
        ("example", None, True),
        ("setup-venv", "same", True),
        ("setup-venv", None, True),
    ],
)
def test_scripts_run_the_python_named(copy, script, named, runs):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TIDYRIG_")}
    env["PYTHONPATH"] = str(copy / "fake")
    if named:
        env["TIDYRIG_PYTHON"] = another_python() if named == "another" else this_python()
    args = [str(copy / "scripts" / script)] + (["lab"] if script == "example" else [])
    proc = subprocess.run(
        args, cwd=copy, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=RUN_TIMEOUT_SEC
    )
    pip_runs = (copy / "pip-runs").read_text().splitlines() if (copy / "pip-runs").exists() else []
    if not runs:
        assert proc.returncode == 1, proc.stdout + proc.stderr
        assert proc.stdout == "" and len(proc.stderr.splitlines()) == 1, proc.stderr
        assert REFUSAL in proc.stderr and "TIDYRIG_VENV" in proc.stderr and ".venv" in proc.stderr
        assert pip_runs == []
        return
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert REFUSAL not in proc.stderr
    if script == "example":
        assert "vantu on %s" % platform.python_version() in proc.stdout
        assert "Exit status:        0" in proc.stdout
    else:
        # the environment's own interpreter installed the tools into it
        assert len(pip_runs) == 2 and all(run.startswith(str(copy / ".venv" / "bin" / "python")) for run in pip_runs)
