"""The suite's --fail-on-skip (CI): a skipped test fails the run unless its
reason is one that holds on this machine (no root, no ip command, a Python
too old for the test)."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
ROOT_REASON = "netlab needs root to create network namespaces (run it as root)"
IP_REASON = "netlab needs the ip command (iproute2), which is not installed"
OLD_PYTHON_REASON = "modules declare what sub-interpreters may load from 3.12 on; before, any may"
MOUNT_REASON = "mounting a small file system needs root (run the tests as root)"
OTHER_ACCOUNT_REASON = "folders of another account need root to make (run the tests as root)"
OTHER_USER_ID_REASON = "another user id needs root to run under (run the tests as root)"

TESTS = """
import pytest

@pytest.mark.skipif(True, reason={reason!r})
def test_skipped():
    pass

def test_passes():
    pass
"""


def run_suite(tmp_path, reason, *options):
    (tmp_path / "test_some.py").write_text(TESTS.format(reason=reason))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE)] + [p for p in sys.path if p]))
    return subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "conftest", "-p", "no:cacheprovider", *options, str(tmp_path)],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )


@pytest.mark.parametrize(
    "reason, holds",
    [
        ("the package is not installed into this venv", False),
        (ROOT_REASON, os.geteuid() != 0),
        (IP_REASON, shutil.which("ip") is None),
        (OLD_PYTHON_REASON, sys.version_info < (3, 12)),
        (MOUNT_REASON, os.geteuid() != 0),
        (OTHER_ACCOUNT_REASON, os.geteuid() != 0),
        (OTHER_USER_ID_REASON, os.geteuid() != 0),
    ],
)
def test_a_skip_fails_the_run_unless_its_reason_holds_here(tmp_path, reason, holds):
    proc = run_suite(tmp_path, reason, "--fail-on-skip")
    assert proc.returncode == (0 if holds else 1), proc.stdout
    assert ("skipped tests fail this run" in proc.stdout) is not holds
    assert "1 passed, 1 skipped" in proc.stdout


def test_without_the_option_a_skip_passes(tmp_path):
    assert run_suite(tmp_path, "any reason").returncode == 0
