"""A device that more than one cleaner of the clean file names, in real
`vantu clean` runs: the first cleaner cleans it, the others are not run on
it, and one warning per such device says so before anything is cleaned, so
that a later cleaner that would fail the device does not pass unseen."""

import os
import re

import pytest
from driver_helpers import run_clean_command

CLEANERS = """
import os
from vantu.tidyrig.bases import BaseCleaner

class Marks(BaseCleaner):
    # notes which cleaner ran on which device; `fails` names the devices
    # this cleaner would fail
    fails = ()

    def clean(self, device):
        with open(os.path.join(os.environ["LAB_MARKS"], "%s-%s" % (self.label, device.name)), "w"):
            pass
        if device.name in self.fails:
            raise RuntimeError("%s cannot clean %s" % (self.label, device.name))
"""

TESTBED = """
testbed:
  name: tb
devices:
  R1: {os: iosxe}
  dev-b: {os: iosxe, alias: R2}
  R3: {os: iosxe}
  R4: {os: iosxe}
"""


def cleaner(name, devices, fails=()):
    return "  %s:\n    class: lab_marks.Marks\n    label: %s\n    devices: %s\n    fails: %s\n" % (
        name,
        name,
        devices,
        list(fails),
    )


def run_lab(tmp_path, cleaners, selection=()):
    (tmp_path / "lab_marks.py").write_text(CLEANERS)
    (tmp_path / "testbed.yaml").write_text(TESTBED)
    (tmp_path / "clean.yaml").write_text("cleaners:\n" + "".join(cleaners) + "devices: {}\n")
    (tmp_path / "marks").mkdir()
    args = ["-testbed_file", "testbed.yaml", "-clean_file", "clean.yaml", "-no_logdir", "-no_mail"]
    if selection:
        args += ["-clean_devices", *selection]
    status, screen = run_clean_command(tmp_path, args, LAB_MARKS=str(tmp_path / "marks"))
    return status, screen, sorted(os.listdir(tmp_path / "marks"))


SHARED = [
    (
        "second-would-fail-the-shared-device",
        [cleaner("First", "[R1, dev-b]"), cleaner("Second", "[dev-b, R3]", fails=["dev-b"])],
        ["Device dev-b is named by cleaners First and Second: First cleans it, Second is not run on it"],
        ["First-R1", "First-dev-b", "Second-R3"],
    ),
    (
        # the logical name (the alias) and the actual one are one device
        "logical-and-actual-name",
        [cleaner("First", "[R1, dev-b]"), cleaner("Second", "[R2, R3]", fails=["dev-b"])],
        ["Device dev-b is named by cleaners First and Second: First cleans it, Second is not run on it"],
        ["First-R1", "First-dev-b", "Second-R3"],
    ),
    (
        "three-cleaners-two-devices",
        [
            cleaner("First", "[R1, dev-b]"),
            cleaner("Second", "[dev-b, R3, R1]"),
            cleaner("Third", "R1"),
            cleaner("Fourth", "[dev-b, R4]", fails=["dev-b"]),
        ],
        [
            "Device R1 is named by cleaners First, Second and Third: First cleans it, Second and Third are not"
            " run on it",
            "Device dev-b is named by cleaners First, Second and Fourth: First cleans it, Second and Fourth are"
            " not run on it",
        ],
        ["First-R1", "First-dev-b", "Fourth-R4", "Second-R3"],
    ),
    # a device named twice by one cleaner, or by one cleaner each: no warning
    (
        "named-twice-by-one-cleaner",
        [cleaner("First", "[R1, R1]"), cleaner("Second", "[R3]")],
        [],
        ["First-R1", "Second-R3"],
    ),
    # a selection: only the devices this run cleans are said
    (
        "selection-leaves-the-shared-device-out",
        [cleaner("First", "[R1, dev-b]"), cleaner("Second", "[dev-b, R3]")],
        [],
        ["Second-R3"],
        ["R3"],
    ),
    (
        "selection-names-the-shared-device",
        [cleaner("First", "[R1, dev-b]"), cleaner("Second", "[dev-b, R3]", fails=["dev-b"])],
        ["Device dev-b is named by cleaners First and Second: First cleans it, Second is not run on it"],
        ["First-dev-b", "Second-R3"],
        ["dev-b", "R3"],
    ),
]


@pytest.mark.parametrize(
    "cleaners, warnings, marks, selection",
    [(row + ([],))[1:5] for row in SHARED],
    ids=[row[0] for row in SHARED],
)
def test_device_named_by_two_cleaners_is_said_before_the_clean(tmp_path, cleaners, warnings, marks, selection):
    status, output, done = run_lab(tmp_path, cleaners, selection)
    assert status == 0, output[-4000:]
    assert re.findall(r"-WARNING: (.*)$", output, re.M) == warnings, output[-4000:]
    assert done == sorted(marks)
    if warnings:
        # before any device's clean was started or ended
        assert output.index(warnings[-1]) < output.index("Executing tidyrig on testbed")
