"""A device named more than once in one group of the devices to clean, in
real `vantu clean` runs: it is cleaned once (two workers on one device at
once would race on its console), with one warning; named in two groups, it
is cleaned once in each, one group after the other."""

import pytest
from driver_helpers import run_clean_command

CLEANERS = """
import os
from vantu.tidyrig.bases import BaseCleaner

class Marks(BaseCleaner):
    def clean(self, device):
        with open(os.environ["LAB_MARKS"], "a") as stream:
            stream.write(device.name + "\\n")
"""

TESTBED = "testbed:\n  name: tb\ndevices:\n  R1: {os: iosxe}\n  dev-b: {os: iosxe}\n"
CLEAN = "cleaners:\n  Marks:\n    class: lab_marks.Marks\n    devices: [R1, dev-b]\ndevices: {}\n"
WARNING = "Device %s is named more than once in its group: it is cleaned once"


@pytest.mark.parametrize(
    "selection, in_clean_file, cleaned, repeated",
    [
        (["R1", "dev-b", "R1"], "", ["R1", "dev-b"], ["R1"]),
        (["R1, dev-b, R1, R1"], "", ["R1", "dev-b"], ["R1"]),
        # the clean file's own selection
        ([], "clean_devices: [R1, R1, dev-b]\n", ["R1", "dev-b"], ["R1"]),
        # once in each of two groups: one after the other
        (["[[R1, R1, dev-b], R1]"], "", ["R1", "R1", "dev-b"], ["R1"]),
        # guard rows: each device named once is cleaned once, no warning
        (["R1", "dev-b"], "", ["R1", "dev-b"], []),
        ([], "clean_devices: [R1, dev-b]\n", ["R1", "dev-b"], []),
    ],
    ids=["repeated", "repeated-in-a-text", "clean-file", "two-groups", "each-once", "clean-file-each-once"],
)
def test_device_named_twice_in_a_group_is_cleaned_once(tmp_path, selection, in_clean_file, cleaned, repeated):
    (tmp_path / "lab_marks.py").write_text(CLEANERS)
    (tmp_path / "testbed.yaml").write_text(TESTBED)
    (tmp_path / "clean.yaml").write_text(CLEAN + in_clean_file)
    args = ["-testbed_file", "testbed.yaml", "-clean_file", "clean.yaml", "-no_logdir", "-no_mail"]
    if selection:
        args += ["-clean_devices", *selection]
    status, screen = run_clean_command(tmp_path, args, LAB_MARKS=str(tmp_path / "marks"))

    assert status == 0, screen[-4000:]
    assert sorted((tmp_path / "marks").read_text().split()) == cleaned
    warned = [line.split("-WARNING: ", 1)[1] for line in screen.splitlines() if "-WARNING: Device " in line]
    assert warned == [WARNING % name for name in repeated], screen[-4000:]
    for name in set(cleaned):
        assert screen.count("Clean of device %s passed" % name) == cleaned.count(name), screen[-4000:]
