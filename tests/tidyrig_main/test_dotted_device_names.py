"""A device named by a host name (dots in it) through a real `vantu clean`
run: its clean settings may refer to its own testbed section with
`%{testbed.self...}`, which looks the device up by its whole name."""

from driver_helpers import run_clean_command

RUN_TIMEOUT_SEC = 60

NOTE = """
import os

from vantu.tidyrig.bases import BaseCleaner


class Note(BaseCleaner):
    def clean(self, device):
        with open(os.environ["LAB_MARKS"], "a") as stream:
            stream.write("%s %s\\n" % (device.name, device.clean["dir"]))
"""

TESTBED = """
testbed: {name: tb}
devices:
  r1.example.com: {os: iosxe, custom: {dir: /srv/r1}}
  r1: {os: nxos, example: {com: {custom: {dir: /srv/split}}}}
"""

CLEAN = """
cleaners:
  Note: {class: lab_note.Note, devices: [r1.example.com, r1]}
devices:
  r1.example.com: {dir: "%{testbed.self.custom.dir}"}
  r1: {dir: "%{testbed.devices.r1.example.com.custom.dir}"}
"""


def test_device_with_dots_in_its_name_reads_its_own_section(tmp_path):
    (tmp_path / "lab_note.py").write_text(NOTE)
    (tmp_path / "testbed.yaml").write_text(TESTBED)
    (tmp_path / "clean.yaml").write_text(CLEAN)
    (tmp_path / "settings.yaml").write_text("")
    args = ["-testbed_file", "testbed.yaml", "-clean_file", "clean.yaml"]
    args += ["-runinfo_dir", "runs", "-archive_dir", "runs/archive", "-no_mail"]
    status, screen = run_clean_command(
        tmp_path,
        args,
        timeout=RUN_TIMEOUT_SEC,
        LAB_MARKS=str(tmp_path / "marks"),
        VANTU_SETTINGS_FILE=str(tmp_path / "settings.yaml"),
    )
    assert status == 0, screen[-4000:]
    assert "Clean of device r1.example.com passed" in screen, screen[-4000:]
    # the reference without self keeps walking the dotted path
    assert sorted((tmp_path / "marks").read_text().splitlines()) == ["r1 /srv/split", "r1.example.com /srv/r1"]
