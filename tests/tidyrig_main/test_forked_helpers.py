"""A cleaner that forks a helper whose code raises, in a real `vantu clean`
run: the helper's copy of the clean worker does not report for the device;
it tells its error in one masked log line (with its traceback) and ends
with status 1, while the device's own clean passes."""

import glob
from pathlib import Path

from driver_helpers import run_clean_command

CLEANERS = """
import os
from vantu.tidyrig.bases import BaseCleaner


class ForksAHelper(BaseCleaner):
    def clean(self, device):
        pid = os.fork()
        if pid == 0:
            raise RuntimeError("cannot reach http://lab:hunter2-secret@console.example/ for %s" % device.name)
        _, status = os.waitpid(pid, 0)
        with open("helper-status", "w") as stream:
            stream.write(str(os.waitstatus_to_exitcode(status)))
"""


def test_the_helper_of_a_clean_tells_its_error_masked_and_never_reports(tmp_path):
    (tmp_path / "lab_forks.py").write_text(CLEANERS)
    (tmp_path / "testbed.yaml").write_text("testbed:\n  name: tb\ndevices:\n  R1: {os: iosxe}\n")
    (tmp_path / "clean.yaml").write_text("cleaners:\n  F:\n    class: lab_forks.ForksAHelper\n    devices: [R1]\n")
    args = ["-testbed_file", "testbed.yaml", "-clean_file", "clean.yaml", "-runinfo_dir", "runs", "-no_archive"]
    code, screen = run_clean_command(tmp_path, args + ["-no_mail"])

    assert code == 0, screen[-4000:]
    assert (tmp_path / "helper-status").read_text() == "1"
    told = [line for line in screen.splitlines() if "forked by the clean of device" in line]
    assert len(told) == 1, screen[-4000:]
    assert told[0].endswith(
        "-ERROR: Process %s, forked by the clean of device 'R1', left the clean with an error: it ends with status 1 "
        "and does not report for the device" % told[0].split("Process ", 1)[1].split(",")[0]
    )
    assert "RuntimeError: cannot reach http://lab:******@console.example/ for R1" in screen
    (log,) = glob.glob(str(tmp_path / "runs" / "*" / "Tidyrig.log"))
    for text in (screen, Path(log).read_text()):
        assert "hunter2" not in text
    (record,) = glob.glob(str(tmp_path / "runs" / "*" / "clean_reports" / "*R1*"))
    assert "result: passed" in Path(record).read_text()
