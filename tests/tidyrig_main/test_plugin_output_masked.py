"""What a cleaner's Python code writes reaches the screen masked whichever
way it writes it: a handler it made at import (holding the stream of that
moment), print in its constructor (the tool's own process), the text layer
and the binary layer in its clean (the device's child). Plain lines keep
their text and order. A real `vantu clean` run."""

import pytest
from driver_helpers import run_clean_command

RUN_TIMEOUT_SEC = 60

LEAK = """
import logging
import sys

from vantu.tidyrig.bases import BaseCleaner

own = logging.getLogger("lab_leak")
own.addHandler(logging.StreamHandler())
own.propagate = False
own.setLevel(logging.INFO)


class Leak(BaseCleaner):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        print("constructor https://svc:Kq7-ctor@h.example.test/x")
        print("plain line 1")

    def clean(self, device):
        own.info("handler https://svc:Kq7-handler@h.example.test/x")
        print("plain line 2")
        sys.stdout.buffer.write(b"buffer https://svc:Kq7-buffer@h.example.test/x\\n")
        sys.stdout.buffer.flush()
        sys.stderr.write("stderr build:Kq7-stderr@proxy.lab:3128\\n")
        print("plain line 3", flush=True)
"""

TESTBED = "testbed: {name: tb}\ndevices:\n  A: {os: iosxe}\n"
CLEAN = "cleaners:\n  Leak: {class: lab_leak.Leak, devices: [A]}\ndevices:\n  A: {}\n"

# a line as the screen shows it
LINES = [
    pytest.param("constructor https://svc:******@h.example.test/x", id="print in the constructor"),
    pytest.param("handler https://svc:******@h.example.test/x", id="handler made at import"),
    pytest.param("buffer https://svc:******@h.example.test/x", id="binary layer"),
    pytest.param("stderr build:******@proxy.lab:3128", id="stderr, proxy form"),
    pytest.param("plain line 1", id="plain line in the tool's process"),
    pytest.param("plain line 2", id="plain line in the child"),
]


@pytest.fixture(scope="module")
def screen(tmp_path_factory):
    lab = tmp_path_factory.mktemp("lab")
    (lab / "lab_leak.py").write_text(LEAK)
    (lab / "testbed.yaml").write_text(TESTBED)
    (lab / "clean.yaml").write_text(CLEAN)
    (lab / "settings.yaml").write_text("")
    args = ["-testbed_file", "testbed.yaml", "-clean_file", "clean.yaml"]
    args += ["-runinfo_dir", "runs", "-archive_dir", "runs/archive", "-no_mail"]
    status, text = run_clean_command(lab, args, timeout=RUN_TIMEOUT_SEC, VANTU_SETTINGS_FILE=str(lab / "settings.yaml"))
    assert status == 0, text[-4000:]
    return text


@pytest.mark.parametrize("line", LINES)
def test_a_line_is_shown_masked(screen, line):
    assert line in screen.splitlines(), screen[-4000:]


def test_no_password_is_shown(screen):
    assert "Kq7" not in screen, screen[-4000:]


def test_plain_lines_keep_their_order(screen):
    lines = screen.splitlines()
    assert lines.index("plain line 1") < lines.index("plain line 2") < lines.index("plain line 3")
