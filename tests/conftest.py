"""Shared test helpers.

Load order, module markers, logger levels and signal dispositions are
process-wide, so tests of them run their code in a fresh interpreter.
"""
import subprocess
import sys
import textwrap

import pytest

FRESH_TIMEOUT_SEC = 60


def run_python(code, *, args=(), timeout=FRESH_TIMEOUT_SEC, check=True, **kwargs):
    """Runs `code` in a new interpreter (same environment); returns the
    completed process with text output. With `check`, a non-zero exit fails
    the test and shows the child's output."""
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *args],
        capture_output=True, text=True, timeout=timeout, **kwargs)
    if check and proc.returncode != 0:
        pytest.fail(f"child exited {proc.returncode}\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}")
    return proc


@pytest.fixture(scope="session")
def fresh():
    """`fresh(code, ...)`: run code in a fresh interpreter (see run_python)."""
    return run_python
