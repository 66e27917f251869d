"""Device names written as numbers (`1001:` unquoted), in real `vantu clean`
runs: the same name as their text wherever they are written, in the
testbed, the clean file's devices and a cleaner's list, so each device is
cleaned with its settings and no warning; a name YAML reads as another
kind of value ends the run in one line saying that names must be quoted."""

import pytest
from driver_helpers import run_clean_command

CLEANERS = """
import os
from vantu.tidyrig.bases import BaseCleaner

class Marks(BaseCleaner):
    def clean(self, device):
        with open(os.environ["LAB_MARKS"], "a") as stream:
            stream.write("%r %s\\n" % (device.name, (device.clean or {}).get("image")))
"""


def written_testbed(a, b):
    return "testbed:\n  name: tb\ndevices:\n  %s: {os: iosxe}\n  %s: {os: nxos}\n" % (a, b)


def clean_file(a, b, settings_a=None):
    settings_a = settings_a or a
    return (
        "cleaners:\n  Marks:\n    class: lab_marks.Marks\n    devices: [%s, %s]\n"
        "devices:\n  %s: {image: one.bin}\n  %s: {image: two.bin}\n" % (a, b, settings_a, b)
    )


CLEANED = ["'1001' one.bin", "'1002' two.bin"]


@pytest.mark.parametrize(
    "testbed_text, clean_text, error",
    [
        (written_testbed("1001", "1002"), clean_file("1001", "1002"), None),
        (written_testbed("1001", "1002"), clean_file('"1001"', '"1002"'), None),
        (written_testbed('"1001"', '"1002"'), clean_file("1001", "1002"), None),
        # guard row: quoted in both files
        (written_testbed('"1001"', '"1002"'), clean_file('"1001"', '"1002"'), None),
        # no number gives back the name as written
        (
            written_testbed("10.50", "1002"),
            clean_file('"10.50"', '"1002"'),
            "Device names must be quoted: 10.5 in the testbed's devices is read as float, not as text",
        ),
        (
            written_testbed('"1001"', '"1002"'),
            clean_file("1001", "1002", settings_a='1001: {image: x.bin}\n  "1001"'),
            "Device names must be quoted: 1001 is named twice in the clean file's devices",
        ),
    ],
    ids=["both-unquoted", "testbed-unquoted", "clean-file-unquoted", "both-quoted", "float", "named-twice"],
)
def test_device_named_by_a_number_is_that_name(tmp_path, testbed_text, clean_text, error):
    (tmp_path / "lab_marks.py").write_text(CLEANERS)
    (tmp_path / "testbed.yaml").write_text(testbed_text)
    (tmp_path / "clean.yaml").write_text(clean_text)
    args = ["-testbed_file", "testbed.yaml", "-clean_file", "clean.yaml", "-no_logdir", "-no_mail"]
    status, screen = run_clean_command(tmp_path, args, LAB_MARKS=str(tmp_path / "marks"))

    assert "Traceback" not in screen, screen[-4000:]
    assert "-WARNING: " not in screen, screen[-4000:]
    if error is None:
        assert status == 0, screen[-4000:]
        assert sorted((tmp_path / "marks").read_text().splitlines()) == CLEANED
        return
    assert status == 1, screen[-4000:]
    errors = [line.split("-ERROR: ", 1)[1] for line in screen.splitlines() if "-ERROR: " in line]
    assert errors == [error], screen[-4000:]
    assert not (tmp_path / "marks").exists()
