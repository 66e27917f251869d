"""Device names that a testbed and a clean file may hold, in real `vantu
clean` runs: a name the clean engine also uses for a parameter of its own,
an empty name and names with surrogates are cleaned with their clean
settings, or refused in one line before any clean; no run ends in a
traceback or a logging error."""

import ast

import pytest
from driver_helpers import run_clean_command

CLEANERS = """
import os
from vantu.tidyrig.bases import BaseCleaner

class Notes(BaseCleaner):
    # notes each device it cleans, its clean settings and its attributes
    def clean(self, device):
        seen = (device.name, device.clean.get("image"), getattr(device, "self", None))
        with open(os.path.join(os.environ["LAB_MARKS"], "notes"), "a") as fh:
            fh.write(ascii(seen) + "\\n")
"""

# the name is written in YAML's double quotes, with its escapes
TESTBED = """
testbed:
  name: tb
devices:
  "%s": {os: iosxe%s}
  R1: {os: iosxe}
"""

CLEAN = """
cleaners:
  Notes:
    class: lab_names.Notes
    devices: ["%s", R1]
devices:
  "%s": {image: a.bin}
  R1: {image: r1.bin}
"""


def run_lab(tmp_path, name, attributes=""):
    (tmp_path / "lab_names.py").write_text(CLEANERS)
    (tmp_path / "testbed.yaml").write_text(TESTBED % (name, attributes))
    (tmp_path / "clean.yaml").write_text(CLEAN % (name, name))
    (tmp_path / "marks").mkdir()
    args = ["-testbed_file", "testbed.yaml", "-clean_file", "clean.yaml", "-no_logdir", "-no_mail"]
    status, screen = run_clean_command(tmp_path, args, LAB_MARKS=str(tmp_path / "marks"))
    notes = tmp_path / "marks" / "notes"
    cleaned = sorted(ast.literal_eval(line) for line in notes.read_text().splitlines()) if notes.exists() else []
    return status, screen, cleaned


REFUSED = "Cannot clean device 'R\\ud800': its name holds a lone surrogate, which no log or report can hold"

NAMES = [
    # the engine's own parameter names are device names like any other
    ("testbed", "testbed", 0, [("R1", "r1.bin", None), ("testbed", "a.bin", None)], None),
    ("cls", "cls", 0, [("R1", "r1.bin", None), ("cls", "a.bin", None)], None),
    ("empty", "", 0, [("", "a.bin", None), ("R1", "r1.bin", None)], None),
    # a byte of a file that is not UTF-8, kept as Python keeps it
    ("byte-escape", "R\\udcff", 0, [("R1", "r1.bin", None), ("R\udcff", "a.bin", None)], None),
    # a surrogate that stands for no byte: nothing can show it, nothing is cleaned
    ("lone-surrogate", "R\\ud800", 1, [], REFUSED),
]


@pytest.mark.parametrize("name, status, cleaned, line", [row[1:] for row in NAMES], ids=[row[0] for row in NAMES])
def test_device_name_is_cleaned_or_refused_in_one_line(tmp_path, name, status, cleaned, line):
    code, output, done = run_lab(tmp_path, name)
    assert code == status, output[-4000:]
    assert done == cleaned
    assert "Traceback" not in output and "Logging error" not in output, output[-4000:]
    if line is not None:
        assert output.splitlines()[-1].endswith("-ERROR: " + line), output[-4000:]


def test_device_attribute_named_self(tmp_path):
    # every attribute of a testbed device becomes one of the device object
    code, output, done = run_lab(tmp_path, "R2", ", self: me")
    assert code == 0, output[-4000:]
    assert done == [("R1", "r1.bin", None), ("R2", "a.bin", "me")]
